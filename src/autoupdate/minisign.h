#pragma once

// Minisign public keys and signatures, verified with libsodium.
//
// A public-key file is two lines: "untrusted comment: …" and the base64 of
// "Ed" || key id (8 bytes) || Ed25519 public key (32 bytes).
// A signature file is four lines: "untrusted comment: …", the base64 of
// algorithm (2 bytes) || key id (8 bytes) || Ed25519 signature (64 bytes),
// "trusted comment: …", and the base64 of the global signature: Ed25519 over the
// signature bytes followed by the trusted comment's text.
//
// Algorithm "Ed" (legacy) signs the data itself; "ED" (prehashed) signs the 64-byte
// BLAKE2b-512 digest of the data. A prehashed signature is checked on data fed in pieces;
// a legacy one needs the whole data in one libsodium call, which verify_file makes on a
// map of the file rather than on a copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "support/result.h"

namespace korvanel::autoupdate::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // Accepts the base64 of the whole public-key file (the form the build settings carry),
    // the key file's text itself, or its bare key line.
    static Result<PublicKey> parse(std::string_view text);
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};

    // Parses the text of a signature file (line ends "\n" or "\r\n").
    static Result<Signature> parse(std::string_view text);
    // Parses the base64 of a whole signature file.
    static Result<Signature> parse_base64(std::string_view text);
};

// Upper-case hex without leading zeros, the way minisign prints key ids (most
// significant byte first).
std::string key_id_text(const KeyId& id);

// Checks what can be checked before the data is seen: the key id and the global
// signature that binds the trusted comment to the signature.
Status check_envelope(const PublicKey& key, const Signature& signature);

// Verifies the data signature over data fed in pieces. For a prehashed signature memory
// use does not depend on the size of the data; a legacy one keeps the pieces until
// finish(), so large files go through verify_file. The envelope is checked by finish()
// as well.
class SignatureCheck {
public:
    SignatureCheck(const PublicKey& key, const Signature& signature);

    void update(std::span<const std::uint8_t> data);
    Status finish();

private:
    PublicKey m_key;
    Signature m_signature;
    crypto_generichash_state m_blake2b;
    std::vector<std::uint8_t> m_legacy_data;
};

// Verifies a whole file: a prehashed signature on fixed-size pieces read through a
// SignatureCheck, a legacy one on a read-only map of the file. Either way the process's
// memory does not grow with the size of the file.
Status verify_file(int fd, const PublicKey& key, const Signature& signature);

}  // namespace korvanel::autoupdate::minisign
