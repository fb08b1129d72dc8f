/*
 * Keeps one instance per user: the first process takes an exclusive flock on instance.lock in a
 * private folder and binds instance.sock beside it, and later processes find the lock taken and
 * send their working folder and arguments over that socket. acquire must come first; listen then
 * starts a thread that polls the socket and a wake pipe, reads one length-prefixed message per
 * connection, decodes it, calls the handler and answers with one acknowledgement byte. The
 * destructor writes to the wake pipe and joins that thread, so the handler may still run until
 * then.
 */
#include "platform/gtk/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/gtk/unix_socket.h"
#include "platform/xdg.h"

namespace korvanel::platform::gtk {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Makes sure `folder` is a real folder that only we can enter.
Status private_folder(const std::filesystem::path& folder) {
    // EEXIST is accepted, so an existing folder is not refused here but must pass the checks
    // below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("create {}: {}", folder.string(), errno_text()));
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path fails the S_ISDIR test instead
    // of being trusted as its target.
    if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", folder.string(), errno_text()));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
    if (st.st_uid != ::getuid()) return fail(fmt::format("{} belongs to another user", folder.string()));
    // A folder of ours with looser or stricter permission bits is brought back to exactly 0700
    // rather than refused.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("chmod {}: {}", folder.string(), errno_text()));
    return ok();
}

// Big-endian, most significant byte first: 258 becomes the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// Leaves `v` and `pos` untouched when fewer than four bytes remain after `pos`.
bool get_u32(const std::string& in, std::size_t& pos, std::uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
    pos += 4;
    return true;
}

constexpr char ack_byte = 1;
constexpr int io_timeout_ms = 3000;

}  // namespace

// A runtime folder that exists but fails the checks falls through to the /tmp fallback; only a
// failing fallback is reported.
Result<std::filesystem::path> private_runtime_dir(const std::string& identifier) {
    if (auto runtime = xdg::base(xdg::Kind::Runtime)) {
        std::filesystem::path folder = *runtime / identifier;
        if (private_folder(folder)) return folder;
    }
    // No usable session runtime folder: one of our own, named after the user.
    std::filesystem::path folder = fmt::format("/tmp/{}-{}", identifier, ::getuid());
    if (auto status = private_folder(folder); !status) return std::move(status).take_error();
    return folder;
}

// The count includes the working folder, so cwd "/h" with args {"a"} gives the body 00000002,
// 00000002 "/h", 00000001 "a" (15 bytes) and a 19-byte message with the prefix 0000000F.
std::string encode_handover(const Handover& handover) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(handover.args.size() + 1));
    put_u32(body, static_cast<std::uint32_t>(handover.cwd.size()));
    body += handover.cwd;
    for (const std::string& arg : handover.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

Result<Handover> decode_handover(const std::string& body) {
    if (body.size() > max_handover_bytes) return fail("hand-over too large");
    std::size_t pos = 0;
    std::uint32_t count = 0;
    // Every text needs at least its 4-byte length, so a count above size/4 cannot be satisfied and
    // is refused before any allocation; a zero count would leave no working folder.
    if (!get_u32(body, pos, count) || count == 0 || count > body.size() / 4) return fail("malformed hand-over");
    Handover handover;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!get_u32(body, pos, len) || body.size() - pos < len) return fail("malformed hand-over");
        std::string text = body.substr(pos, len);
        pos += len;
        if (i == 0)
            handover.cwd = std::move(text);
        else
            handover.args.push_back(std::move(text));
    }
    // Bytes left after the last text make the whole message invalid rather than being ignored.
    if (pos != body.size()) return fail("malformed hand-over");
    return handover;
}

SingleInstance::SingleInstance(std::filesystem::path folder)
    : m_folder(std::move(folder)), m_socket_path(m_folder / "instance.sock") {}

// The thread runs only after listen succeeded, so the wake pipe is open whenever it is joinable.
SingleInstance::~SingleInstance() {
    if (m_thread.joinable()) {
        char c = 0;
        (void)::write(m_wake_write.get(), &c, 1);
        m_thread.join();
    }
}

Result<SingleInstance::Role> SingleInstance::acquire() {
    const std::filesystem::path lock_path = m_folder / "instance.lock";
    m_lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_lock.valid()) return fail(fmt::format("open {}: {}", lock_path.string(), errno_text()));
    // The lock lasts as long as m_lock stays open; EINTR retries, and EWOULDBLOCK means another
    // process holds it.
    while (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Role::Secondary;
        return fail(fmt::format("lock {}: {}", lock_path.string(), errno_text()));
    }
    // We hold the lock, so a socket file left there belongs to a process that is gone.
    auto fd = listen_unix(m_socket_path);
    if (!fd) return std::move(fd).take_error();
    m_listen.reset(*fd);
    return Role::Primary;
}

Status SingleInstance::listen(std::function<void(Handover)> on_handover) {
    if (!m_listen.valid()) return fail("not the primary instance");
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe: " + errno_text());
    m_wake_read.reset(wake[0]);
    m_wake_write.reset(wake[1]);
    m_on_handover = std::move(on_handover);
    m_thread = std::thread([this] { serve(); });
    return ok();
}

void SingleInstance::serve() {
    while (true) {
        // The wake pipe is polled beside the socket so the destructor can end an otherwise endless
        // wait.
        pollfd fds[2] = {{m_listen.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe, data or hang-up, ends the thread before further clients are
        // accepted.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int client = ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        UniqueFd guard(client);
        // Clients are served one at a time on this thread; the io timeout bounds how long a silent
        // one can hold the others back.
        serve_one(client);
    }
}

void SingleInstance::serve_one(int client) {
    // Only processes of our own user may hand anything over.
    auto uid = peer_uid(client);
    // A peer of another user, or one whose credentials cannot be read, is dropped without an
    // answer.
    if (!uid || *uid != ::getuid()) return;
    set_io_timeout(client, io_timeout_ms);
    std::string length_bytes(4, '\0');
    if (!read_exact(client, length_bytes.data(), 4)) return;
    std::size_t pos = 0;
    std::uint32_t length = 0;
    get_u32(length_bytes, pos, length);
    // The length is checked before the buffer is sized, so a huge prefix cannot force a huge
    // allocation.
    if (length > max_handover_bytes) return;
    std::string body(length, '\0');
    if (length > 0 && !read_exact(client, body.data(), length)) return;
    auto handover = decode_handover(body);
    if (!handover) return;
    if (m_on_handover) m_on_handover(std::move(*handover));
    // The acknowledgement is sent only after the handler returned, so a secondary that gets it
    // knows its hand-over was delivered.
    write_all(client, &ack_byte, 1);
}

Status SingleInstance::hand_over(const Handover& handover) {
    const std::string message = encode_handover(handover);
    // The 4 extra bytes are the outer length prefix, which the receiver's limit does not count.
    if (message.size() > max_handover_bytes + 4) return fail("arguments too long to hand over");
    // The running instance takes its lock before it binds the socket, so for a moment
    // after its start the socket may not answer yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(io_timeout_ms);
    std::string last_error;
    while (true) {
        auto fd = connect_unix(m_socket_path);
        if (fd) {
            UniqueFd guard(*fd);
            auto uid = peer_uid(*fd);
            // The socket's owner is checked before sending, so arguments go only to a process of
            // the same user.
            if (!uid || *uid != ::getuid()) return fail("the running instance belongs to another user");
            set_io_timeout(*fd, io_timeout_ms);
            if (!write_all(*fd, message.data(), message.size())) return fail("send to the running instance failed");
            char ack = 0;
            if (!read_exact(*fd, &ack, 1) || ack != ack_byte) return fail("the running instance did not answer");
            return ok();
        }
        last_error = fd.error();
        if (std::chrono::steady_clock::now() >= deadline) return fail(last_error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace korvanel::platform::gtk
