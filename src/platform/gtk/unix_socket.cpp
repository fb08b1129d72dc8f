/*
 * Wraps Unix stream sockets for the single-instance hand-over: building the address, binding or
 * connecting (the raw descriptor is handed to the caller, who must close it), reading the peer's
 * user id, setting send and receive timeouts, and looping recv and send until a whole buffer or
 * line has moved. Every descriptor is created close-on-exec.
 */
#include "platform/gtk/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvanel::platform::gtk {

namespace {

Result<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path must be non-empty and shorter than sun_path, leaving a zero byte from the zeroed
    // struct as terminator.
    if (text.empty() || text.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", text));
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<int> listen_unix(const std::filesystem::path& path, int backlog) {
    auto addr = address(path);
    if (!addr) return std::move(addr).take_error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket: " + errno_text());
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(fmt::format("bind {}: {}", path.string(), errno_text()));
    if (::listen(fd.get(), backlog) != 0) return fail("listen: " + errno_text());
    // release hands ownership to the caller; on earlier failures UniqueFd closes the socket.
    return fd.release();
}

Result<int> connect_unix(const std::filesystem::path& path) {
    auto addr = address(path);
    if (!addr) return std::move(addr).take_error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket: " + errno_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(fmt::format("connect {}: {}", path.string(), errno_text()));
    return fd.release();
}

Result<unsigned> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials of the process at the other end as they were when the
    // connection was made.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail("SO_PEERCRED: " + errno_text());
    return static_cast<unsigned>(cred.uid);
}

void set_io_timeout(int fd, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // The milliseconds are split into seconds and microseconds: 1500 gives 1 s and 500000 µs;
    // setsockopt failures are ignored.
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed peer (0) or an error, including a timeout from set_io_timeout, ends the read as
        // a failure, with part of the buffer possibly filled.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_line(int fd, std::string& line, std::size_t limit) {
    line.clear();
    char c = 0;
    while (true) {
        // Reading one byte per recv consumes nothing past the newline, so later reads on the
        // socket start right after it.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        // The newline is not stored; a line that reaches `limit` bytes without one fails.
        if (line.size() >= limit) return false;
        line += c;
    }
}

}  // namespace korvanel::platform::gtk
