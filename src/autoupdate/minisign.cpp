/*
 * Parses minisign public keys and signatures and verifies data against them with libsodium.
 * Parsing decodes base64, checks the two-byte algorithm tag and copies the key id, key or
 * signature from fixed offsets. check_envelope then matches the key ids and verifies the global
 * signature over the signature bytes and trusted comment. verify_file sends a legacy signature to
 * a forked child that checks a map of the file, and feeds a prehashed one through SignatureCheck
 * in 1 MiB reads. The parsers and check_envelope call sodium_ready first, so libsodium is
 * initialised once for the process.
 */
#include "autoupdate/minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvanel::autoupdate::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::array<std::uint8_t, 2> legacy_tag{'E', 'd'};
constexpr std::array<std::uint8_t, 2> prehashed_tag{'E', 'D'};

// The function-local static runs sodium_init once, even with concurrent callers; a failure is
// remembered and never retried.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Only ASCII space, tab, CR and LF are stripped, from both ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    text = trim(text);
    // Each 4 characters decode to at most 3 bytes, and the extra 3 cover an unpadded tail: a
    // 56-character key line gets a 45-byte buffer and decodes to 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    // Padded decoding is tried first, then unpadded; CR and LF inside the text are skipped. `end`
    // must reach the end of the text, so trailing characters that are not base64 reject the input.
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        std::size_t length = 0;
        const char* end = nullptr;
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, &end, variant) ==
                0 &&
            end == text.data() + text.size()) {
            out.resize(length);
            return out;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    // Blank lines in the middle are kept and count toward the line totals that callers check; only
    // trailing blank lines are dropped.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

Result<PublicKey> parse_key_line(std::string_view line) {
    // 42 bytes are the tag "Ed" (2), the key id (8) and the Ed25519 key (32).
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != 42 || !std::equal(legacy_tag.begin(), legacy_tag.end(), bytes->begin()))
        return fail("invalid minisign public key");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<PublicKey> parse_key_file(std::string_view text) {
    auto lines = split_lines(text);
    // The prefix is compared without its final space, so "untrusted comment:" followed directly by
    // text also passes.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix.substr(0, untrusted_prefix.size() - 1)))
        return fail("invalid minisign public key");
    return parse_key_line(lines[1]);
}

// Verifies a legacy signature over the whole file in one call of libsodium, on a
// read-only private map of the file, in a child process. The one-shot check reads every
// byte, and every page of a map that has been read counts toward the resident size of
// the process that reads it, although the pages are the kernel's file cache: in a child
// they never count toward this long-running process. A file cut short under the map
// ends the child with SIGBUS instead of this process.
Status verify_legacy_file(int fd, const Signature& signature, const PublicKey& key) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(fmt::format("read archive: {}", std::strerror(errno)));
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a zero length, so an empty file is verified here as a zero-length message; the
    // dummy byte only supplies a valid pointer.
    if (size == 0) {
        const unsigned char nothing = 0;
        if (crypto_sign_verify_detached(signature.signature.data(), &nothing, 0, key.key.data()) != 0)
            return fail("signature does not verify");
        return ok();
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return fail(fmt::format("map archive: {}", std::strerror(errno)));
    // The child only computes on memory it inherits and ends with _exit: nothing in it
    // needs a lock that another thread of this process might hold at fork time.
    const pid_t child = ::fork();
    if (child == 0) {
        int verified = crypto_sign_verify_detached(signature.signature.data(), static_cast<const unsigned char*>(map),
                                                   size, key.key.data());
        ::_exit(verified == 0 ? 0 : 1);
    }
    // errno is saved at once: it describes a failed fork only until waitpid or munmap can change
    // it.
    const int fork_error = errno;
    int status = 0;
    pid_t waited = -1;
    if (child > 0) {
        do {
            // EINTR is retried, so a signal handled in this process does not turn a good check
            // into a failure.
            waited = ::waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    ::munmap(map, size);
    if (child < 0) return fail(fmt::format("start signature check: {}", std::strerror(fork_error)));
    // A child killed by a signal, for example SIGBUS from a file shortened under the map, ends up
    // here; exit status 1 means only a wrong signature.
    if (waited != child || !WIFEXITED(status)) return fail("signature check ended abnormally");
    if (WEXITSTATUS(status) != 0) return fail("signature does not verify");
    return ok();
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view text) {
    if (!sodium_ready()) return fail("libsodium could not be initialised");
    text = trim(text);
    // Text with the comment header is a key file. Otherwise it is decoded: 42 bytes mean a bare
    // key line, which is parsed again from the text, and any other length is taken as the base64
    // of a whole key file.
    if (text.starts_with("untrusted comment:")) return parse_key_file(text);
    auto bytes = base64_decode(text);
    if (!bytes) return fail("invalid minisign public key");
    if (bytes->size() == 42) return parse_key_line(text);
    std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return parse_key_file(decoded);
}

Result<Signature> Signature::parse(std::string_view text) {
    if (!sodium_ready()) return fail("libsodium could not be initialised");
    auto lines = split_lines(text);
    // Exactly four lines, counting blank lines in the middle.
    if (lines.size() != 4) return fail("invalid minisign signature: expected 4 lines");
    if (!lines[0].starts_with(untrusted_prefix)) return fail("invalid minisign signature: no untrusted comment");
    if (!lines[2].starts_with(trusted_prefix)) return fail("invalid minisign signature: no trusted comment");

    auto sig = base64_decode(lines[1]);
    // 74 bytes are the algorithm tag (2), the key id (8) and the Ed25519 signature (64).
    if (!sig || sig->size() != 74) return fail("invalid minisign signature: bad signature line");
    Signature out;
    if (std::equal(legacy_tag.begin(), legacy_tag.end(), sig->begin()))
        out.algorithm = Algorithm::Legacy;
    else if (std::equal(prehashed_tag.begin(), prehashed_tag.end(), sig->begin()))
        out.algorithm = Algorithm::Prehashed;
    else
        return fail("invalid minisign signature: unknown algorithm");
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, out.signature.begin());

    // Everything after the prefix is kept; a line's trailing CR was already removed by
    // split_lines.
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("invalid minisign signature: bad global signature");
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

Result<Signature> Signature::parse_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return fail("invalid minisign signature: not base64");
    // The decoded bytes are read as text, so a file with "\r\n" line ends parses as well.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as one little-endian 64-bit number, without leading zeros.
    std::uint64_t value = 0;
    // Taking the bytes from last to first builds the little-endian value: bytes 34 12 00 00 00 00
    // 00 00 give 0x1234, printed "1234".
    for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
    return fmt::format("{:X}", value);
}

Status check_envelope(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready()) return fail("libsodium could not be initialised");
    if (signature.key_id != key.key_id)
        return fail(fmt::format("signed with key {}, expected key {}", key_id_text(signature.key_id),
                                key_id_text(key.key_id)));
    // The global signature covers the 64 signature bytes followed directly by the comment text,
    // with no separator.
    std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("trusted comment signature does not verify");
    return ok();
}

SignatureCheck::SignatureCheck(const PublicKey& key, const Signature& signature)
    : m_key(key), m_signature(signature) {
    (void)sodium_ready();
    // No key and a 64-byte output, the BLAKE2b-512 digest that a prehashed signature signs; legacy
    // checks never use this state.
    crypto_generichash_init(&m_blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void SignatureCheck::update(std::span<const std::uint8_t> data) {
    if (m_signature.algorithm == Algorithm::Prehashed)
        crypto_generichash_update(&m_blake2b, data.data(), data.size());
    else
        m_legacy_data.insert(m_legacy_data.end(), data.begin(), data.end());
}

Status SignatureCheck::finish() {
    // The envelope is checked before the data: a wrong key id or trusted comment fails even when
    // the data signature would verify.
    if (auto envelope = check_envelope(m_key, m_signature); !envelope) return envelope;
    bool valid = false;
    if (m_signature.algorithm == Algorithm::Prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&m_blake2b, digest.data(), digest.size());
        valid = crypto_sign_verify_detached(m_signature.signature.data(), digest.data(), digest.size(),
                                            m_key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(m_signature.signature.data(), m_legacy_data.data(), m_legacy_data.size(),
                                            m_key.key.data()) == 0;
    }
    if (!valid) return fail("signature does not verify");
    return ok();
}

Status verify_file(int fd, const PublicKey& key, const Signature& signature) {
    if (signature.algorithm == Algorithm::Legacy) {
        // The envelope is checked here because verify_legacy_file checks only the data signature.
        if (auto envelope = check_envelope(key, signature); !envelope) return envelope;
        return verify_legacy_file(fd, signature, key);
    }
    SignatureCheck check(key, signature);
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        // pread with an explicit offset leaves the descriptor's file position unchanged; reading
        // stops at the first zero-length read.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("read archive: {}", std::strerror(errno)));
        }
        if (n == 0) break;
        check.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
    return check.finish();
}

}  // namespace korvanel::autoupdate::minisign
