// The updater end to end against a loopback HTTPS server with a throwaway CA: feed,
// version comparison, download, minisign verification and install.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "autoupdate/updater.h"
#include "common/autoupdate_fixtures.h"
#include "common/engine_fixture.h"
#include "common/loopback_http.h"
#include "manifest.h"
#include "support/json.h"

namespace korvanel::autoupdate {
namespace {

namespace fs = std::filesystem;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using test::TestCertificates;
using test::update::MinisignKey;
using test::update::SignForm;
using test::update::TempDir;

// One release as served by the fixture's server: the archive route returns archive, and the feed
// carries signature in base64.
struct Release {
    std::string archive;    // the tar.gz bytes
    std::string signature;  // the .minisig text
};

class AutoupdateUpdaterTest : public ::testing::Test {
protected:
    // Certificates, keys and the wrong-host certificate are made once for the suite and shared
    // through static pointers, which TearDownTestSuite frees.
    static void SetUpTestSuite() {
        // Two independent CAs. The server's certificate comes from s_certs, the CA that config()
        // names; s_other_ca plays a CA that signed nothing here.
        s_certs = new TestCertificates(TestCertificates::generate());
        s_other_ca = new TestCertificates(TestCertificates::generate());
        s_key = new MinisignKey();
        s_other_key = new MinisignKey();
        // A certificate from the trusted CA, but for another host name.
        s_wrong_host = new TempDir();
        // Runs an openssl shell chain in the temporary folder. It makes a P-256 key and a request
        // for elsewhere.test, then an extension file with that name and serverAuth, then a two-day
        // certificate signed with the suite CA's key. Output is discarded, and && stops at the
        // first failing step, so the status tells whether every step succeeded.
        int made = std::system(
            fmt::format(
                "cd '{0}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                "'/CN=elsewhere.test'"
                " -keyout host.key -out host.csr >/dev/null 2>&1 &&"
                " printf 'subjectAltName=DNS:elsewhere.test\\nextendedKeyUsage=serverAuth\\n' > ext.cnf &&"
                " openssl x509 -req -in host.csr -CA '{1}' -CAkey '{2}' -CAcreateserial -days 2 -extfile ext.cnf"
                " -out host.pem >/dev/null 2>&1",
                s_wrong_host->path().string(), s_certs->ca_cert.string(), (s_certs->dir / "ca.key").string())
                .c_str());
        ASSERT_EQ(made, 0);
    }
    static void TearDownTestSuite() {
        // The certificate folders are removed explicitly before their objects are deleted.
        s_certs->remove();
        s_other_ca->remove();
        delete s_certs;
        delete s_other_ca;
        delete s_key;
        delete s_other_key;
        delete s_wrong_host;
    }

    void SetUp() override {
        // The updater accepts the test CA only in test builds, so in any other build each test is
        // skipped before any setup.
        if (!manifest::test_build) GTEST_SKIP() << "the updater trusts a test CA only in test builds";
        fs::create_directory(m_install);
        test::update::write_file(m_install / "korvanel-sync", "old program");
        test::update::write_file(m_install / "syncthing", "old engine");
        // Both handlers read fixture members when a request arrives, so a test can change
        // m_release, the feed version or the feed body after SetUp.
        m_server.on("GET", "/latest.json", [this](const HttpRequest&) { return HttpResponse::json(feed()); });
        m_server.on("GET", "/download/korvanel-sync.tar.gz", [this](const HttpRequest&) {
            HttpResponse response;
            response.body = m_release.archive;
            return response;
        });
    }

    // A signed bundle whose executable prints `marker`.
    Release release(const std::string& trusted_version, SignForm form = SignForm::Prehashed,
                    const MinisignKey& key = *s_key, const std::string& marker = "new") {
        // The archive goes to one fixed path in m_work and is read back into the Release. Later
        // calls overwrite the file but not earlier Release values.
        fs::path archive = m_work.path() / "korvanel-sync.tar.gz";
        test::update::write_tar_gz(archive, test::update::bundle_entries(marker));
        Release r;
        // The trusted comment names a timestamp, the file name after a tab, and the version after
        // a space. The updater checks the version token against the feed's version.
        r.signature =
            key.sign(archive, "timestamp:1767225600\tfile:korvanel-sync.tar.gz version:" + trusted_version, form);
        r.archive = test::update::read_file(archive);
        return r;
    }

    // Signs arbitrary bytes with the suite key and a chosen trusted comment, giving signatures
    // release() cannot make, such as one that names no version.
    std::string sign_bytes(const std::string& bytes, const std::string& comment) {
        fs::path file = m_work.path() / "signed.bin";
        test::update::write_file(file, bytes);
        return s_key->sign(file, comment);
    }

    std::string feed() const {
        // A set body replaces the whole feed verbatim, for the malformed-feed cases.
        if (m_feed_body) return *m_feed_body;
        // The archive URL defaults to this server's download route unless a test set
        // m_archive_url; the signature is the minisig text in base64.
        Json entry = {
            {"url", m_archive_url.empty() ? m_server.base_url() + "/download/korvanel-sync.tar.gz" : m_archive_url},
            {"signature", test::update::base64(m_release.signature)}};
        // The darwin entry carries placeholders, so an install can succeed only if the updater
        // picks the linux-x86_64 entry.
        return Json{{"version", m_feed_version},
                    {"notes", "Millores"},
                    {"pub_date", "2026-01-01T00:00:00Z"},
                    {"platforms",
                     {{"darwin-x86_64", {{"url", "https://x/y"}, {"signature", "AAAA"}}}, {"linux-x86_64", entry}}}}
            .dump();
    }

    // Points at this test's server, names the suite key and CA, and runs as 0.11.1, so the default
    // feed version 0.12.0 is newer.
    UpdaterConfig config() const {
        UpdaterConfig c;
        c.endpoints = {m_server.base_url() + "/latest.json"};
        c.pubkey = s_key->pubkey_base64();
        c.current_version = "0.11.1";
        c.transfer.ca_file = s_certs->ca_cert;
        c.transfer.user_agent = "korvanel-sync/0.11.1";
        c.download_dir = m_work.path();
        return c;
    }

    // Check, download and install, stopping at the first failure, as the update task does.
    Result<fs::path> update(const UpdaterConfig& c) {
        // check yields an error or an optional update. Both an error and an empty optional end the
        // run before any download.
        auto found = check(c);
        if (!found) return std::move(found).take_error();
        if (!*found) return fail("no update");
        // Downloads into the configured folder and verifies the signature; install runs only on a
        // file that passed.
        auto downloaded = (*found)->download_and_verify();
        if (!downloaded) return std::move(downloaded).take_error();
        return install(*downloaded, m_install);
    }

    std::string installed_program() const { return test::update::read_file(m_install / "korvanel-sync"); }

    static TestCertificates* s_certs;
    static TestCertificates* s_other_ca;
    static MinisignKey* s_key;
    static MinisignKey* s_other_key;
    static TempDir* s_wrong_host;

    // m_install is initialised from m_work, so m_work must stay declared above it.
    TempDir m_work;
    fs::path m_install = m_work.path() / "app";
    // Built per test after SetUpTestSuite, so s_certs is already set; it serves a certificate from
    // the suite CA.
    LoopbackHttpServer m_server{LoopbackHttpServer::Tls{s_certs->server_cert, s_certs->server_key}};
    Release m_release;
    std::string m_feed_version = "0.12.0";
    // When set, this text is served verbatim instead of the generated feed.
    std::optional<std::string> m_feed_body;
    // Empty means the feed names the download route of m_server.
    std::string m_archive_url;
};

TestCertificates* AutoupdateUpdaterTest::s_certs = nullptr;
TestCertificates* AutoupdateUpdaterTest::s_other_ca = nullptr;
MinisignKey* AutoupdateUpdaterTest::s_key = nullptr;
MinisignKey* AutoupdateUpdaterTest::s_other_key = nullptr;
TempDir* AutoupdateUpdaterTest::s_wrong_host = nullptr;

TEST_F(AutoupdateUpdaterTest, InstallsANewerSignedReleaseInBothSignatureForms) {
    // The download address redirects, as release hosts do.
    m_server.on("GET", "/releases/korvanel-sync.tar.gz", [this](const HttpRequest&) {
        // The announced address only redirects, so the download must follow redirects to reach the
        // archive.
        return HttpResponse::redirect(m_server.base_url() + "/download/korvanel-sync.tar.gz");
    });
    m_archive_url = m_server.base_url() + "/releases/korvanel-sync.tar.gz";
    // Both forms install one after another into the same folder; each marker shows which release
    // landed.
    for (SignForm form : {SignForm::Prehashed, SignForm::Legacy}) {
        const std::string marker = form == SignForm::Legacy ? "legacy" : "prehashed";
        m_release = release("0.12.0", form, *s_key, marker);
        auto found = check(config());
        ASSERT_TRUE(found.ok()) << found.error();
        ASSERT_TRUE(found->has_value());
        const Update& update = **found;
        EXPECT_EQ(update.current_version, "0.11.1");
        EXPECT_EQ(update.version, "0.12.0");
        EXPECT_EQ(update.notes, "Millores");
        EXPECT_EQ(update.pub_date, "2026-01-01T00:00:00Z");

        auto downloaded = update.download_and_verify();
        ASSERT_TRUE(downloaded.ok()) << marker << ": " << downloaded.error();
        // The reported size is the archive's byte count.
        EXPECT_EQ(downloaded->size, m_release.archive.size());
        auto installed = install(*downloaded, m_install);
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(*installed, fs::canonical(m_install) / "korvanel-sync");
        EXPECT_EQ(installed_program(), "#!/bin/sh\necho " + marker + "\n");
    }
    // The unnamed download files left nothing in the download folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_work.path()), fs::directory_iterator()),
              2);  // app, the archive made here
    // Every request carries the configured User-Agent: the feed, the redirect and the download
    // alike.
    for (const HttpRequest& request : m_server.requests())
        EXPECT_EQ(request.header("User-Agent"), "korvanel-sync/0.11.1") << request.path;
}

TEST_F(AutoupdateUpdaterTest, RefusesWhatIsNotTheAnnouncedSignedRelease) {
    // Release values copy the bytes, so each stays fixed even though release() rewrites the same
    // archive file.
    const Release good = release("0.12.0");
    const Release legacy = release("0.12.0", SignForm::Legacy);
    // Same version and key but different content, so its archive differs from good's.
    const Release other_build = release("0.12.0", SignForm::Prehashed, *s_key, "other build");
    const Release old = release("0.11.0");
    const Release foreign = release("0.12.0", SignForm::Prehashed, *s_other_key);
    // XOR 0x20 toggles one bit of the middle byte: for a 1000-byte archive, that is byte 500.
    auto flip = [](std::string bytes) {
        bytes[bytes.size() / 2] ^= 0x20;
        return bytes;
    };
    // "version:0.12.0" is exactly 14 characters, so the replacement swaps that token for
    // version:0.12.1 and leaves the rest. The file signature still matches; only the comment's
    // signature no longer does.
    auto edit_comment = [](std::string signature) {
        auto at = signature.find("version:0.12.0");
        signature.replace(at, 14, "version:0.12.1");
        return signature;
    };

    struct Case {
        const char* name;
        Release release;
        const char* expected;
        // 1 << 30 bytes, 1 GiB, is far above these archives; only the size case lowers the limit,
        // to 100.
        std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    };
    // Each case breaks one link between the feed and the archive: the bytes, the key, the trusted
    // comment, or the size.
    const std::vector<Case> cases = {
        {"a flipped byte", {flip(good.archive), good.signature}, "signature does not verify"},
        {"a flipped byte, legacy form", {flip(legacy.archive), legacy.signature}, "signature does not verify"},
        {"another build under this signature", {other_build.archive, good.signature}, "signature does not verify"},
        {"an edited trusted comment",
         {good.archive, edit_comment(good.signature)},
         "trusted comment signature does not verify"},
        {"another key", foreign, "signed with key"},
        {"an older signed release announced as 0.12.0", old, "the signature is for version 0.11.0, not 0.12.0"},
        {"a release signed without a version",
         {good.archive, sign_bytes(good.archive, "timestamp:1")},
         "names no version"},
        {"an archive above the size limit", good, "is larger than", 100},
    };
    const auto before = installed_program();
    for (const Case& c : cases) {
        // The server reads m_release per request, so assigning it here changes what both routes
        // serve.
        m_release = c.release;
        UpdaterConfig conf = config();
        conf.max_archive_bytes = c.max_archive_bytes;
        auto result = update(conf);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().find(c.expected), std::string::npos) << c.name << ": " << result.error();
        // A refused update must leave the old executable in place.
        EXPECT_EQ(installed_program(), before) << c.name;
    }
}

TEST_F(AutoupdateUpdaterTest, RefusesAMissingArchiveBeforeInstalling) {
    m_release = release("0.12.0");
    // No route matches this path, so the server answers 404 and the download fails before install.
    m_archive_url = m_server.base_url() + "/download/gone.tar.gz";
    auto result = update(config());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "update download returned 404");
    EXPECT_EQ(installed_program(), "old program");
}

TEST_F(AutoupdateUpdaterTest, OffersOnlyVersionsGreaterThanTheRunningOne) {
    m_release = release("0.12.0");
    // Equal, older and pre-release forms of 0.11.1 are not offered. Build metadata does not raise
    // the version either, and a leading v is accepted. 0.11.2-beta is offered even though it is a
    // pre-release, because it is above 0.11.1.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.11.1", false},         {"0.11.0", false},     {"0.11.1-rc.1", false}, {"v0.10.9", false},
        {"0.11.1+build.7", false}, {"0.11.2-beta", true}, {"0.12.0", true},       {"v1.0.0", true},
    };
    for (const auto& [version, offered] : cases) {
        m_feed_version = version;
        auto found = check(config());
        ASSERT_TRUE(found.ok()) << version << ": " << found.error();
        EXPECT_EQ(found->has_value(), offered) << version;
        if (offered) {
            // The offered version is the feed's text as given, v prefix included.
            EXPECT_EQ((*found)->version, version);
        }
    }
    // Checking never downloads.
    for (const HttpRequest& request : m_server.requests()) EXPECT_EQ(request.path, "/latest.json");
}

TEST_F(AutoupdateUpdaterTest, RefusesMalformedFeeds) {
    m_release = release("0.12.0");
    const std::string sig = test::update::base64(m_release.signature);
    const std::string url = m_server.base_url() + "/download/korvanel-sync.tar.gz";
    // Builds a minimal feed around one linux-x86_64 entry, for the entry-level cases.
    auto with_entry = [](const Json& entry) {
        return Json{{"version", "0.12.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump();
    };
    // Ordered from the body's shape down to the signature's content. The last body is 2 << 20
    // spaces, 2 MiB, which exceeds a feed size limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "is not a JSON object"},
        {"[1,2]", "is not a JSON object"},
        {R"({"platforms":{}})", "has no version"},
        {R"({"version":12})", "has no version"},
        {R"({"version":"0.12"})", "invalid version 0.12"},
        {R"({"version":"0.12.0"})", "has no platforms"},
        {R"({"version":"0.12.0","platforms":{"darwin-x86_64":{"url":"https://a/b","signature":"x"}}})",
         "no entry for linux-x86_64"},
        {with_entry({{"signature", sig}}), "no https archive"},
        {with_entry({{"url", "http://127.0.0.1/a.tar.gz"}, {"signature", sig}}), "no https archive"},
        {with_entry({{"url", url}}), "no signature for linux-x86_64"},
        {with_entry({{"url", url}, {"signature", "%%%"}}), "not base64"},
        {with_entry({{"url", url}, {"signature", test::update::base64("untrusted comment: x\n")}}),
         "invalid minisign signature"},
        {std::string(2 << 20, ' '), "is larger than"},
    };
    for (const auto& [body, expected] : cases) {
        m_feed_body = body;
        auto found = check(config());
        // Bodies are cut to 80 characters in messages, since one of them is 2 MiB long.
        ASSERT_FALSE(found.ok()) << body.substr(0, 80);
        EXPECT_NE(found.error().find(expected), std::string::npos) << body.substr(0, 80) << ": " << found.error();
    }
    m_server.on("GET", "/missing.json", [](const HttpRequest&) { return HttpResponse::text("gone", 404); });
    UpdaterConfig conf = config();
    conf.endpoints = {m_server.base_url() + "/missing.json"};
    auto found = check(conf);
    ASSERT_FALSE(found.ok());
    // A non-200 feed response gives exactly this text, including its status.
    EXPECT_EQ(found.error(), "update feed returned 404");
}

TEST_F(AutoupdateUpdaterTest, RefusesServersItCannotTrust) {
    m_release = release("0.12.0");
    // A certificate from the suite CA but for elsewhere.test, while the URL names the loopback
    // address, so only host name checking can refuse it.
    LoopbackHttpServer wrong_host(
        LoopbackHttpServer::Tls{s_wrong_host->path() / "host.pem", s_wrong_host->path() / "host.key"});
    wrong_host.on("GET", "/latest.json", [this](const HttpRequest&) { return HttpResponse::json(feed()); });

    struct Case {
        const char* name;
        UpdaterConfig config;
    };
    // Names only the other CA, which did not sign the server's certificate.
    UpdaterConfig other_ca = config();
    other_ca.transfer.ca_file = s_other_ca->ca_cert;
    // No CA file: the case named system trust store. The throwaway CA that signed the server is
    // not expected to be in it.
    UpdaterConfig system_store = config();
    system_store.transfer.ca_file.clear();
    UpdaterConfig host_mismatch = config();
    host_mismatch.endpoints = {wrong_host.base_url() + "/latest.json"};
    for (const Case& c : {Case{"certificate from another CA", other_ca}, Case{"system trust store", system_store},
                          Case{"certificate for another host", host_mismatch}}) {
        auto found = check(c.config);
        ASSERT_FALSE(found.ok()) << c.name;
        // rfind at position 0 returns 0 only when the error starts with that prefix.
        EXPECT_EQ(found.error().rfind("update feed: ", 0), 0u) << c.name << ": " << found.error();
    }
    // Both counts stay zero, so each refusal happens in the TLS handshake, before any request
    // reaches a handler.
    EXPECT_EQ(m_server.request_count(), 0u);
    EXPECT_EQ(wrong_host.request_count(), 0u);

    // The archive's server is held to the same rule as the feed's.
    m_archive_url = wrong_host.base_url() + "/download/korvanel-sync.tar.gz";
    // The feed comes from the fixture's own server; only the archive's host is wrong.
    auto found = check(config());
    ASSERT_TRUE(found.ok() && found->has_value());
    auto downloaded = (*found)->download_and_verify();
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.error().rfind("update download: ", 0), 0u) << downloaded.error();
    EXPECT_EQ(installed_program(), "old program");
}

TEST_F(AutoupdateUpdaterTest, BuildRefusesSettingsThatCannotWork) {
    // Each case breaks one setting of an otherwise working config; RWQ= is too short to be a key.
    const std::vector<std::pair<const char*, std::function<void(UpdaterConfig&)>>> cases = {
        {"no feed", [](UpdaterConfig& c) { c.endpoints.clear(); }},
        {"plain http feed", [](UpdaterConfig& c) { c.endpoints = {"http://127.0.0.1/latest.json"}; }},
        {"key that does not parse", [](UpdaterConfig& c) { c.pubkey = "RWQ="; }},
        {"running version that does not parse", [](UpdaterConfig& c) { c.current_version = "11"; }},
    };
    for (const auto& [name, change] : cases) {
        UpdaterConfig c = config();
        change(c);
        // build only validates, so none of these cases should contact the server, as the count
        // after the loop checks.
        EXPECT_FALSE(Updater::build(c).ok()) << name;
    }
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(AutoupdateUpdaterTest, TestBuildsTakeFeedKeyAndCaFromTheEnvironment) {
    auto context = build_context();
    ASSERT_TRUE(context.ok());
    // With no test variables set, the config comes from the build manifest.
    UpdaterConfig plain = updater_config(*context);
    EXPECT_EQ(plain.current_version, manifest::version);
    EXPECT_EQ(plain.endpoints, std::vector<std::string>{manifest::update_endpoint});

    ::setenv("KORVANEL_TEST_UPDATE_FEED", "https://localhost:1/latest.json", 1);
    ::setenv("KORVANEL_TEST_UPDATE_PUBKEY", "key", 1);
    ::setenv("KORVANEL_TEST_UPDATE_CA", "/tmp/ca.pem", 1);
    // The variables are read when updater_config is called and unset right after, so they do not
    // leak into other tests.
    UpdaterConfig overridden = updater_config(*context);
    ::unsetenv("KORVANEL_TEST_UPDATE_FEED");
    ::unsetenv("KORVANEL_TEST_UPDATE_PUBKEY");
    ::unsetenv("KORVANEL_TEST_UPDATE_CA");
    EXPECT_EQ(overridden.endpoints, std::vector<std::string>{"https://localhost:1/latest.json"});
    EXPECT_EQ(overridden.pubkey, "key");
    EXPECT_EQ(overridden.transfer.ca_file, "/tmp/ca.pem");
}

// A server that trickles is given up: the feed within its deadline, the archive as soon as
// a window of the rate rule passes below the minimum average. The limits are scaled down
// here; the trickles last seconds however fast the machine is, far beyond the limits.
TEST_F(AutoupdateUpdaterTest, ServersThatTrickleAreGivenUp) {
    // 64 KiB that do not compress, so that the archive takes many pieces.
    std::string padding(64 * 1024, '\0');
    // A fixed seed keeps the padding the same on every run. Random bytes do not compress, so the
    // archive stays near 64 KiB.
    std::mt19937 random(7);
    for (char& c : padding) c = static_cast<char>(random());
    const fs::path archive = m_work.path() / "padded.tar.gz";
    auto entries = test::update::bundle_entries("new");
    entries.push_back({"padding.bin", test::update::EntryKind::File, padding, "", 0644});
    test::update::write_tar_gz(archive, entries);
    m_release.archive = test::update::read_file(archive);
    // The trusted comment names the version after a space, which the version check accepts.
    m_release.signature = s_key->sign(archive, "timestamp:1767225600 version:0.12.0");

    // `text` in pieces of `piece` bytes with 20 ms between them, its length announced.
    auto trickle = [](std::string text, std::size_t piece) {
        HttpResponse r;
        // A shared pointer, so the sent count survives copies of the stream function.
        auto sent = std::make_shared<std::size_t>(0);
        // The full length is announced up front, so the client knows how much is still to come.
        r.length = text.size();
        r.pace = std::chrono::milliseconds(20);
        // Returns the next piece of up to piece bytes, then nullopt once all of text has been
        // sent.
        r.stream = [text, piece, sent]() -> std::optional<std::string> {
            if (*sent >= text.size()) return std::nullopt;
            std::string next = text.substr(*sent, piece);
            *sent += next.size();
            return next;
        };
        return r;
    };
    // Four bytes per 20 ms: a feed of a few hundred bytes takes seconds. For example, 400 bytes
    // need 100 pieces, about 2 s, far past the 300 ms deadline.
    m_server.on("GET", "/trickle/latest.json", [&](const HttpRequest&) { return trickle(feed(), 4); });
    // About 12.8 kB/s: well above a floor of 1 KiB/s, well below the minimum set here.
    m_server.on("GET", "/trickle/archive.tar.gz",
                [&](const HttpRequest&) { return trickle(m_release.archive, 256); });
    // About 200 kB/s in pieces: slow, but never a window without data.
    m_server.on("GET", "/steady/archive.tar.gz",
                [&](const HttpRequest&) { return trickle(m_release.archive, 4096); });

    struct Row {
        const char* name;
        const char* feed;
        const char* archive;
        std::uint64_t min_rate;
        const char* failure;  // the start of the failure text; null: installed
    };
    const Row rows[] = {
        // The rate rule off: the deadline alone gives the feed up.
        {"the feed trickles", "/trickle/latest.json", "/download/korvanel-sync.tar.gz", 0,
         "update feed: Operation timed out"},
        {"the archive trickles", "/latest.json", "/trickle/archive.tar.gz", 64 * 1024,
         "update download: the server sent less than 65536 bytes per second"},
        {"the archive comes slowly but steadily", "/latest.json", "/steady/archive.tar.gz", 1024, nullptr},
    };
    for (const Row& row : rows) {
        UpdaterConfig c = config();
        c.endpoints = {m_server.base_url() + row.feed};
        // The feed's deadline, well below how long a trickling feed takes.
        c.transfer.text_deadline = std::chrono::milliseconds(300);
        c.transfer.rate_window = test::scaled(std::chrono::milliseconds(200));
        // Zero turns the rate rule off. 64 KiB is above the trickle's 12.8 kB/s, and 1 KiB is
        // below the steady route's rate.
        c.transfer.min_rate_bytes = row.min_rate;
        // Set per row, since the feed is built from this member at request time.
        m_archive_url = m_server.base_url() + row.archive;
        auto result = update(c);
        // A null failure means the row expects a completed install.
        if (!row.failure) {
            ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
            EXPECT_EQ(installed_program(), "#!/bin/sh\necho new\n") << row.name;
        } else {
            ASSERT_FALSE(result.ok()) << row.name;
            EXPECT_TRUE(result.error().starts_with(row.failure)) << row.name << ": " << result.error();
            EXPECT_EQ(installed_program(), "old program") << row.name;
        }
    }
}

TEST(AutoupdateTrustedVersionTest, TheTrustedCommentMustNameTheAnnouncedVersion) {
    // A token must read exactly version: followed by the announced version, and a v prefix on
    // either side is ignored. Pre-release or build parts that differ, a trailing digit, a prefix
    // such as my, a space after the colon, or a conflicting second token all fail.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"timestamp:1\tfile:a.tar.gz version:0.12.0", "0.12.0", true},
        {"version:0.12.0", "v0.12.0", true},
        {"version:v0.12.0 file:x", "0.12.0", true},
        {"version:0.12.0-rc.1", "0.12.0-rc.1", true},
        {"version:0.12.0 version:0.12.0", "0.12.0", true},
        {"timestamp:1 file:korvanel-sync-0.12.0.tar.gz", "0.12.0", false},  // only a version token counts
        {"version:0.11.0", "0.12.0", false},
        {"version:0.12.0 version:0.11.0", "0.12.0", false},
        {"version:0.12.0-rc.1", "0.12.0", false},
        {"version:0.12.0+build.1", "0.12.0+build.2", false},
        {"version:0.12.01", "0.12.0", false},
        {"myversion:0.12.0", "0.12.0", false},
        {"version: 0.12.0", "0.12.0", false},
        {"", "0.12.0", false},
    };
    for (const auto& [comment, version, accepted] : cases)
        EXPECT_EQ(check_trusted_version(comment, version).ok(), accepted) << comment << " / " << version;
}

// Download and verification stream through a file: the process's peak memory grows by a
// small fraction of the archive. The archive comes from a child process, so that the
// server's copy does not count.
TEST_F(AutoupdateUpdaterTest, MemoryStaysBoundedWhileVerifyingALargeArchive) {
    // 48 MiB: the 8 MiB growth allowed below is a sixth of it, so buffering the whole archive
    // would fail the test.
    constexpr std::uint64_t size = std::uint64_t{48} << 20;
    fs::path big = m_work.path() / "big.bin";
    {
        test::update::write_file(big, "");
        // The file is given its size without this process writing its bytes through memory.
        fs::resize_file(big, size);
    }
    // A child process serves the file over TLS, so its buffers do not count toward this process's
    // peak RSS.
    test::update::ChildFileServer files(big, "/big.bin", s_certs->server_cert, s_certs->server_key);
    m_archive_url = files.url();
    for (SignForm form : {SignForm::Prehashed, SignForm::Legacy}) {
        // The file is not a tar archive; the test stops after download and verification, so only
        // the signature over its bytes matters.
        m_release.signature = s_key->sign(big, "version:0.12.0", form);
        auto found = check(config());
        ASSERT_TRUE(found.ok() && found->has_value());
        // The peak is reset before each download, so each form is measured on its own.
        ASSERT_TRUE(test::update::reset_peak_rss()) << "the kernel does not reset the peak RSS";
        const std::uint64_t baseline = test::update::peak_rss();
        auto downloaded = (*found)->download_and_verify();
        // How far the peak rose above the baseline taken just before the download.
        const std::uint64_t growth = test::update::peak_rss() - baseline;
        ASSERT_TRUE(downloaded.ok()) << downloaded.error();
        EXPECT_EQ(downloaded->size, size);
        EXPECT_LT(growth, std::uint64_t{8} << 20) << "peak RSS grew by " << growth << " bytes";
    }
}

}  // namespace
}  // namespace korvanel::autoupdate
