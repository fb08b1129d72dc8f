#include "syncthing/credentials.h"

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/unique_fd.h"
#include "syncthing/text.h"

namespace korvanel::syncthing {

namespace {

std::string system_error(int code) { return std::strerror(code); }

// The port is converted to network order here; port 0 lets the kernel pick one at bind.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// SOCK_CLOEXEC keeps the socket from passing into programs this process executes.
UniqueFd loopback_socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

std::optional<std::string> read_credential(const std::filesystem::path& file) {
    // A missing or unopenable file gives nothing, not an error.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is retried. Any other read error discards what was read rather than
        // returning part of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The file is closed before decoding, so it is never held open across the parsing.
    fd.reset();
    auto text = strict_utf8(bytes);
    // The raw copy is wiped whether or not decoding succeeded.
    sodium_memzero(bytes.data(), bytes.size());
    if (!text) return std::nullopt;
    return trim_credential(*text);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Only one "+" is removed, so "++1" fails at the second "+" in the loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value stays below 655360 and never overflows. "+443"
        // gives 443, "00080" gives 80, and "65536" fails at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Status write_private(const std::filesystem::path& file, std::string_view text) {
    auto failure = [&](int code) { return fail(fmt::format("write {}: {}", file.string(), system_error(code))); };
    // Mode 0600 applies only when the file is created; O_TRUNC empties an existing file before
    // anything is written.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return failure(errno);
    // A failure to narrow the mode is not a failed write; the text still goes in.
    (void)::fchmod(fd.get(), 0600);
    std::size_t written = 0;
    while (written < text.size()) {
        // A short write is continued from where it stopped until every byte is in.
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // A close error can be a lost write (NFS, quotas): report it.
    if (::close(fd.release()) != 0 && errno != EINTR) return failure(errno);
    return ok();
}

std::string gen_api_key() {
    static std::once_flag once;
    // call_once runs sodium_init exactly once even when threads ask for keys at the same time.
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to do
    });
    unsigned char bytes[20];
    // 20 random bytes give the 40 hex digits of the key.
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];  // lower-case digits and the closing NUL
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    // The length leaves out the NUL that sodium_bin2hex writes.
    std::string key(hex, sizeof bytes * 2);
    sodium_memzero(bytes, sizeof bytes);
    sodium_memzero(hex, sizeof hex);
    return key;
}

bool bcrypt_matches(std::string_view password, const std::string& hash) {
    // Anything shorter than 4 characters or not starting with "$2" is rejected without calling
    // crypt.
    if (hash.size() < 4 || hash.compare(0, 2, "$2") != 0) return false;
    // The copy supplies the NUL-terminated string that crypt_rn needs.
    std::string phrase(password);
    // Large (about 32 KiB), so not on the stack of a pool thread.
    auto work = std::make_unique<crypt_data>();
    // The stored hash is passed as the setting, so crypt_rn takes the salt and cost from it. A
    // null result means it could not hash.
    const char* computed = ::crypt_rn(phrase.c_str(), hash.c_str(), work.get(), sizeof *work);
    // Lengths are compared first so that sodium_memcmp compares equal sizes; it then compares the
    // bytes in constant time.
    bool same = computed && std::strlen(computed) == hash.size() &&
                sodium_memcmp(computed, hash.data(), hash.size()) == 0;
    sodium_memzero(work.get(), sizeof *work);
    sodium_memzero(phrase.data(), phrase.size());
    return same;
}

Result<std::uint16_t> free_port() {
    UniqueFd socket = loopback_socket();
    // errno is read right after the failing call, before anything else can change it.
    if (!socket) return fail(fmt::format("pick free port: {}", system_error(errno)));
    sockaddr_in address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(fmt::format("pick free port: {}", system_error(errno)));
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(system_error(errno));
    // The kernel's choice is read back. The socket closes on return, so the port is free again but
    // may be taken by another process before it is used.
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

bool port_is_bindable(std::uint16_t port) {
    // Port 0 is refused because binding it would always succeed on some kernel-chosen port.
    if (port == 0) return false;
    UniqueFd socket = loopback_socket();
    if (!socket) return false;
    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    // The socket closes on return, so a true answer reserves nothing.
    return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace korvanel::syncthing
