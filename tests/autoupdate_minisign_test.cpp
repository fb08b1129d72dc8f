// Minisign verification against signatures made by Debian's minisign, and the streaming
// Ed25519 check of legacy signatures against libsodium's one-shot verification.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "autoupdate/minisign.h"
#include "common/autoupdate_fixtures.h"

namespace korvanel::autoupdate::minisign {
namespace {

using test::update::MinisignKey;
using test::update::SignForm;
using test::update::TempDir;

// Fixture shared by every test in this file: two keys are made once per suite and shared, while
// each test gets a fresh temporary directory holding one data file that both signing and verifying
// go through.
class AutoupdateMinisignTest : public ::testing::Test {
protected:
    // Keys are created once for the whole suite, so every test signs with the same s_key; s_other
    // only produces signatures that s_key must refuse.
    static void SetUpTestSuite() {
        s_key = new MinisignKey();
        s_other = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
    }

    // Verifies `data` against a signature text with the suite's key.
    Status verify(const std::string& data, const std::string& signature_text, const MinisignKey& key = *s_key) {
        auto public_key = PublicKey::parse(key.pubkey_base64());
        if (!public_key) return fail("key: " + public_key.error());
        auto signature = Signature::parse(signature_text);
        if (!signature) return fail("signature: " + signature.error());
        fs_write(data);
        int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        // The descriptor is closed only after verify_file returns, so the whole check reads from
        // one open file.
        Status status = verify_file(fd, *public_key, *signature);
        ::close(fd);
        return status;
    }

    // The default trusted comment carries "version:0.12.0", which the trusted-comment test later
    // edits.
    std::string sign(const std::string& data, SignForm form, const MinisignKey& key = *s_key,
                     const std::string& comment = "timestamp:1 file:a.tar.gz version:0.12.0") {
        fs_write(data);
        return key.sign(m_file, comment, form);
    }

    void fs_write(const std::string& data) { test::update::write_file(m_file, data); }

    static MinisignKey* s_key;
    static MinisignKey* s_other;
    TempDir m_dir;
    // Declared after m_dir, so the directory exists when this path is built from it.
    std::filesystem::path m_file = m_dir.path() / "data";
};

// Null until SetUpTestSuite runs; tests must not use them earlier.
MinisignKey* AutoupdateMinisignTest::s_key = nullptr;
MinisignKey* AutoupdateMinisignTest::s_other = nullptr;

// Replaces the first occurrence of `from` in the signature text.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    // A missing pattern fails the test rather than silently returning the text unchanged.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Re-encodes the signature line after changing its decoded bytes.
std::string edit_signature_line(const std::string& text, const std::function<void(std::string&)>& change) {
    // The signature is taken to be the second line, after the untrusted comment, and is read up to
    // the next newline.
    auto first = text.find('\n') + 1;
    auto end = text.find('\n', first);
    std::string line = text.substr(first, end - first);
    // The buffer is larger than the decoded line; the resize below trims it to the length actually
    // decoded, so edits like pop_back really shorten the signature.
    std::string bytes(80, '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(), line.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    change(bytes);
    // Only the signature line is replaced; the comment lines before and after are kept byte for
    // byte.
    return text.substr(0, first) + test::update::base64(bytes) + text.substr(end);
}

std::string sample(std::size_t size) {
    std::string data(size, '\0');
    // Seeding with the size makes each size give the same bytes on every call, so signing and
    // verifying see identical data.
    std::mt19937 random(static_cast<unsigned>(size));
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

TEST_F(AutoupdateMinisignTest, VerifiesSignaturesOfBothForms) {
    // Sizes around the 1 MiB read size, so that pieces end inside and at the boundary.
    for (SignForm form : {SignForm::Prehashed, SignForm::Legacy}) {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
            std::string data = sample(size);
            std::string signature = sign(data, form);
            EXPECT_TRUE(verify(data, signature).ok()) << (form == SignForm::Legacy ? "legacy " : "prehashed ") << size
                                                      << ": " << verify(data, signature).error();
        }
    }
}

TEST_F(AutoupdateMinisignTest, RefusesWhatWasNotSignedByTheKey) {
    const std::string data = sample(100'000);
    for (SignForm form : {SignForm::Prehashed, SignForm::Legacy}) {
        const std::string good = sign(data, form);
        const std::string foreign = sign(data, form, *s_other);
        std::string flipped = data;
        // This flips a single bit well inside the 100000 bytes, so the length stays the same and
        // only the content differs.
        flipped[54'321] ^= 0x01;
        // These are the first 8 bytes of our key's id, which get spliced over the foreign
        // signature's key id at offset 2 of its decoded line.
        const std::string key_id =
            std::string(reinterpret_cast<const char*>(PublicKey::parse(s_key->pubkey_base64())->key_id.data()), 8);

        struct Case {
            const char* name;
            std::string data;
            std::string signature;
            std::string expected;  // beginning of the error text
        };
        const std::vector<Case> cases = {
            {"a flipped byte", flipped, good, "signature does not verify"},
            {"a byte appended", data + "x", good, "signature does not verify"},
            {"a byte cut off", data.substr(0, data.size() - 1), good, "signature does not verify"},
            {"an edited trusted comment", data, edit(good, "version:0.12.0", "version:0.13.0"),
             "trusted comment signature does not verify"},
            {"another key", data, foreign, "signed with key"},
            {"another key's signature under our key id", data,
             edit_signature_line(foreign, [&](std::string& b) { b.replace(2, 8, key_id); }),
             "trusted comment signature does not verify"},
            {"the algorithm switched", data,
             edit_signature_line(good, [](std::string& b) { b[1] = b[1] == 'D' ? 'd' : 'D'; }),
             "signature does not verify"},
        };
        for (const Case& c : cases) {
            Status status = verify(c.data, c.signature);
            ASSERT_FALSE(status.ok()) << c.name;
            // rfind with position 0 matches only at the start, so the expected text is checked as
            // a prefix of the error.
            EXPECT_EQ(status.error().rfind(c.expected, 0), 0u) << c.name << ": " << status.error();
        }
    }
}

// The legacy form is checked in pieces with libsodium's group operations; it must agree
// with libsodium's own verification on valid, altered and malformed signatures.
TEST_F(AutoupdateMinisignTest, StreamingLegacyCheckAgreesWithLibsodium) {
    // libsodium must be initialised before the key generation below.
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 random(7);
    // The group order L: S + L is the same signature in a non-canonical form.
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    int accepted = 0;
    // Each round yields exactly one untouched signature, which is why 40 acceptances are expected
    // at the end.
    for (int round = 0; round < 40; ++round) {
        unsigned char pk[32], sk[64];
        crypto_sign_keypair(pk, sk);
        std::string message = sample(random() % 5000);
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);

        std::vector<std::array<std::uint8_t, 64>> variants{sig};
        auto flipped = sig;
        // Flips one random bit in one random byte, anywhere in R or S.
        flipped[random() % 64] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        variants.push_back(flipped);
        auto non_canonical = sig;
        // Adds the order byte by byte with carry into S, the second 32 bytes, which are
        // little-endian.
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            unsigned sum = non_canonical[32 + i] + order[i] + carry;
            non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        // The variant is kept only when the sum still fits in 32 bytes.
        if (carry == 0) variants.push_back(non_canonical);
        // R is replaced while S is left as it was.
        auto small_order_r = sig;
        std::fill(small_order_r.begin(), small_order_r.begin() + 32, 0);
        small_order_r[0] = 1;  // the neutral element
        variants.push_back(small_order_r);

        for (std::size_t v = 0; v < variants.size(); ++v) {
            PublicKey key;
            std::copy_n(pk, 32, key.key.begin());
            Signature signature;
            signature.algorithm = Algorithm::Legacy;
            signature.signature = variants[v];
            signature.trusted_comment = "timestamp:1";
            // The global signature covers the signature bytes followed by the trusted comment, so
            // the trusted-comment check passes for every variant and only the message check
            // decides the result.
            std::string global(signature.signature.begin(), signature.signature.end());
            global += signature.trusted_comment;
            crypto_sign_detached(signature.global_signature.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);

            SignatureCheck check(key, signature);
            // Pieces are 1 to 700 bytes, cut to what remains; for example, with 200 bytes left and
            // a draw of 699, the piece is 200. An empty message feeds nothing, and finish alone
            // decides.
            for (std::size_t at = 0; at < message.size();) {
                std::size_t piece = std::min<std::size_t>(1 + random() % 700, message.size() - at);
                check.update(std::span(reinterpret_cast<const std::uint8_t*>(message.data()) + at, piece));
                at += piece;
            }
            bool ours = check.finish().ok();
            bool theirs =
                crypto_sign_verify_detached(variants[v].data(), reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), pk) == 0;
            EXPECT_EQ(ours, theirs) << "round " << round << " variant " << v;
            accepted += ours ? 1 : 0;
        }
    }
    // Agreement alone would also hold if both accepted an altered variant; this count ties the
    // acceptances to the untouched signatures only.
    EXPECT_EQ(accepted, 40);  // exactly the untouched signatures
}

TEST_F(AutoupdateMinisignTest, ReadsThePublicKeyInItsThreeForms) {
    const std::string file = s_key->public_file_text();
    // The 56 characters after the first newline are the bare base64 key line of the key file.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    ASSERT_EQ(s_key->pubkey_base64().size(), 152u);
    auto reference = PublicKey::parse(s_key->pubkey_base64());
    ASSERT_TRUE(reference.ok()) << reference.error();
    // The three forms are the whole key file, the bare line, and the suite's base64 key with
    // surrounding whitespace; each must give the same key and id.
    for (const std::string& form : {file, line, "  " + s_key->pubkey_base64() + "\n"}) {
        auto key = PublicKey::parse(form);
        ASSERT_TRUE(key.ok()) << form << ": " << key.error();
        EXPECT_EQ(key->key, reference->key);
        EXPECT_EQ(key->key_id, reference->key_id);
    }
    // The id minisign prints in the key file's comment.
    EXPECT_NE(file.find(key_id_text(reference->key_id)), std::string::npos) << file;

    // The bad inputs are: empty, not base64, the key line one character short, base64 of a comment
    // alone, and the line with its leading algorithm tag changed.
    for (const std::string& bad :
         {std::string(), std::string("not base64 at all"), line.substr(0, 55),
          test::update::base64("untrusted comment: x\n"), "RV" + line.substr(2) /* another algorithm tag */}) {
        EXPECT_FALSE(PublicKey::parse(bad).ok()) << bad;
    }
}

TEST_F(AutoupdateMinisignTest, RefusesMalformedSignatureFiles) {
    const std::string good = sign("data", SignForm::Prehashed);
    ASSERT_TRUE(Signature::parse(good).ok());
    ASSERT_TRUE(Signature::parse_base64(test::update::base64(good)).ok());
    // Rebuilds the good text without line number drop (counted from 0), keeping every other line
    // with its newline.
    auto lines = [&](int drop) {
        std::string out;
        std::size_t at = 0;
        for (int i = 0; at < good.size(); ++i) {
            std::size_t end = good.find('\n', at);
            if (i != drop) out += good.substr(at, end - at + 1);
            at = end + 1;
        }
        return out;
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no global signature", lines(3)},
        {"no untrusted comment", lines(0)},
        {"comment prefixes swapped",
         edit(edit(good, "untrusted comment: ", "@@"), "trusted comment: ", "untrusted comment: ")},
        {"signature line not base64",
         edit_signature_line(good, [](std::string&) {}).replace(good.find('\n') + 1, 1, "!")},
        {"signature line too short", edit_signature_line(good, [](std::string& b) { b.pop_back(); })},
        {"unknown algorithm", edit_signature_line(good, [](std::string& b) { b[1] = 'x'; })},
        {"five lines", good + "extra\n"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(Signature::parse(text).ok()) << name;
    // This checks that parse_base64 refuses input that is not base64 before any text parsing.
    EXPECT_FALSE(Signature::parse_base64("%%%").ok());
    // Windows line ends are read as well.
    std::string crlf;
    // Every newline, including the final one, becomes CR LF.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(Signature::parse(crlf).ok());
}

}  // namespace
}  // namespace korvanel::autoupdate::minisign
