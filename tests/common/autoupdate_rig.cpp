/*
 * Stages a whole update round for tests. `UpdateFeed` runs a loopback TLS server with its own test
 * certificates and serves a JSON feed plus one archive, and it exports environment variables that
 * point the application at that feed, its public key and its CA. `offer` builds a bundle, signs it
 * and publishes both under a mutex that the server's handlers also take. `UpdateRig` lays out an
 * install folder holding old scripts, then builds a fake platform and an `App` and runs the
 * platform loop on its own thread. Its setup hook registers the update state, and it routes
 * commands through the command table. `finish` stops the loop first and destroys the app after.
 */
#include "common/autoupdate_rig.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "autoupdate/autoupdate.h"
#include "common/engine_fixture.h"
#include "core/context.h"
#include "startup/command_table.h"
#include "startup/setup.h"
#include "support/json.h"
#include "window/window.h"

namespace korvanel::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* feed_path = "/latest.json";
constexpr const char* archive_path = "/download/korvanel-sync.tar.gz";
// The destructor unsets all four, including the rate-window variable, which `environment()` does
// not set itself.
constexpr const char* variables[] = {"KORVANEL_TEST_UPDATE_FEED", "KORVANEL_TEST_UPDATE_PUBKEY",
                                     "KORVANEL_TEST_UPDATE_CA", "KORVANEL_TEST_UPDATE_RATE_WINDOW_MS"};
}  // namespace

// --- the feed ----------------------------------------------------------------------------------

UpdateFeed::UpdateFeed() : m_certs(TestCertificates::generate()) {
    m_server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Tls{m_certs.server_cert, m_certs.server_key});
    m_server->on("GET", feed_path, [this](const HttpRequest&) {
        std::lock_guard lock(m_mutex);
        // Any status other than 200, as set by `fail_with`, is answered with that status and a
        // plain-text body.
        if (m_feed_status != 200) return HttpResponse::text("feed unavailable", m_feed_status);
        return HttpResponse::json(m_feed);
    });
    m_server->on("GET", archive_path, [this](const HttpRequest&) {
        std::lock_guard lock(m_mutex);
        HttpResponse response;
        response.headers.emplace_back("Content-Type", "application/gzip");
        if (m_archive_rate == 0) {
            response.body = m_archive;
            return response;
        }
        // Pieces every 20 ms, so that the rate holds over any stretch of the transfer.
        constexpr auto pace = std::chrono::milliseconds(20);
        // For example, 50000 B/s × 20 ms / 1000 gives 1000-byte pieces; 10 B/s would give 0, so
        // each piece is at least 1 byte.
        const std::size_t piece = std::max<std::size_t>(1, m_archive_rate * pace.count() / 1000);
        response.length = m_archive.size();
        response.pace = pace;
        // The stream holds its own copy of the archive, so a later `offer` does not change a
        // transfer that is already running.
        response.stream = [archive = m_archive, piece, sent = std::size_t{0}]() mutable -> std::optional<std::string> {
            if (sent >= archive.size()) return std::nullopt;
            std::string next = archive.substr(sent, piece);
            sent += next.size();
            return next;
        };
        return response;
    });
    // The variables are set only after the server exists, because the feed URL carries the port it
    // was given.
    for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> UpdateFeed::environment() const {
    return {{"KORVANEL_TEST_UPDATE_FEED", feed_url()},
            {"KORVANEL_TEST_UPDATE_PUBKEY", m_key.pubkey_base64()},
            {"KORVANEL_TEST_UPDATE_CA", m_certs.ca_cert.string()}};
}

UpdateFeed::~UpdateFeed() {
    for (const char* name : variables) unsetenv(name);
    m_server->stop();
    m_certs.remove();
}

void UpdateFeed::offer(const Offer& offer) {
    fs::path archive = m_work.path() / "korvanel-sync.tar.gz";
    // A caller-supplied bundle replaces the default, whose program script carries this version's
    // marker.
    auto entries = offer.bundle.empty() ? update::bundle_entries(program_marker(offer.version)) : offer.bundle;
    if (offer.missing_engine)
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const update::ArchiveEntry& e) { return e.path == "syncthing"; }),
                      entries.end());
    if (offer.padding > 0) {
        std::string padding(offer.padding, '\0');
        // The fixed seed makes the padding identical on every run, and random bytes keep gzip from
        // shrinking it away.
        std::mt19937 random(7);
        for (char& c : padding) c = static_cast<char>(random());
        entries.push_back({"padding.bin", update::EntryKind::File, padding, "", 0644});
    }
    update::write_tar_gz(archive, entries);
    const std::string signature = m_key.sign(
        archive, "timestamp:1767225600 file:korvanel-sync.tar.gz version:" + offer.signed_version.value_or(offer.version));
    Json feed = {{"version", offer.version},
                 {"notes", "Millores"},
                 {"pub_date", "2026-01-01T00:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", m_server->base_url() + archive_path}, {"signature", update::base64(signature)}}}}}};
    std::lock_guard lock(m_mutex);
    m_feed = feed.dump();
    // Publishing an offer also undoes an earlier `fail_with`.
    m_feed_status = 200;
    m_archive = update::read_file(archive);
    // One bit is flipped only after signing, so the served archive no longer matches its
    // signature.
    if (offer.tampered) m_archive[m_archive.size() / 2] ^= 0x01;
}

void UpdateFeed::offer_nothing(const std::string& running_version) {
    // Advertises the running version with no platforms, and leaves any earlier archive in place.
    Json feed = {{"version", running_version}, {"platforms", Json::object()}};
    std::lock_guard lock(m_mutex);
    m_feed = feed.dump();
    m_feed_status = 200;
}

void UpdateFeed::pace_archive(std::size_t bytes_per_second) {
    std::lock_guard lock(m_mutex);
    // 0 means the whole archive is sent in one body.
    m_archive_rate = bytes_per_second;
}

void UpdateFeed::fail_with(int status) {
    std::lock_guard lock(m_mutex);
    m_feed_status = status;
}

std::string UpdateFeed::feed_url() const { return m_server->base_url() + feed_path; }

std::size_t UpdateFeed::feed_requests() const {
    auto requests = m_server->requests();
    // Counts every request the server has recorded whose path is exactly the feed path.
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const HttpRequest& r) { return r.path == feed_path; }));
}

std::size_t UpdateFeed::archive_requests() const {
    auto requests = m_server->requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const HttpRequest& r) { return r.path == archive_path; }));
}

// --- the application -------------------------------------------------------------------------

UpdateRig::UpdateRig(RigOptions options) {
    fs::create_directories(install_dir());
    // The old scripts give tests a known "before" state to compare with the installed files
    // afterwards.
    update::write_file(install_dir() / "korvanel-sync", "#!/bin/sh\necho old program\n");
    update::write_file(install_dir() / "syncthing", "#!/bin/sh\necho old engine\n");

    platform::fake::FakePlatform::Options platform_options;
    // The first argument names the installed program inside the install folder.
    platform_options.args = {(install_dir() / "korvanel-sync").string()};
    platform_options.install_dir = install_dir();
    m_fake = std::make_unique<platform::fake::FakePlatform>(std::move(platform_options));

    auto context = build_context();
    if (!context) throw std::runtime_error("build_context: " + context.error());
    // The setup hook keeps a reference to this clock, so a caller's clock must outlive the rig.
    Clock& clock = options.clock ? *options.clock : real_clock();
    m_app = std::make_unique<App>(*m_fake, std::move(*context), clock);

    m_table = make_command_table();

    platform::Hooks hooks;
    // This runs on the loop thread. It registers the window state, the pending-update slot and the
    // install hooks before an optional caller-supplied manager.
    hooks.setup = [this, &clock, manager = options.manager] {
        m_app->manage(std::make_shared<window::WindowState>(window::LaunchMode::manual(), clock));
        m_app->manage(std::make_shared<autoupdate::PendingUpdate>());
        autoupdate::set_install_hooks(*m_app, install_hooks(*m_app));
        if (manager) m_app->manage(manager);
        return ok();
    };
    hooks.command = [this](const std::string& name, const Json& args, platform::ReplyPtr reply) {
        return m_table.dispatch(*m_app, name, args, reply);
    };
    // The platform's result is dropped; the constructor only learns of a failed start through
    // `wait_ready`.
    m_loop = std::thread([this, hooks = std::move(hooks)]() mutable { (void)m_fake->run(std::move(hooks)); });
    if (!m_fake->wait_ready()) throw std::runtime_error("the headless platform did not start");
}

UpdateRig::~UpdateRig() { finish(); }

void UpdateRig::finish() {
    // `joinable` makes a second call a no-op apart from the reset, so the destructor can call this
    // after a test already has.
    if (m_loop.joinable()) {
        m_fake->request_exit(0);
        m_loop.join();
    }
    // Joins the pools: every command task has returned after this.
    m_app.reset();
}

std::string UpdateRig::running_version() const { return m_app->context().version.to_string(); }

std::string UpdateRig::installed_program() const { return update::read_file(install_dir() / "korvanel-sync"); }

void UpdateRig::set_busy(bool busy) { m_app->state<window::WindowState>()->busy.store(busy); }

void UpdateRig::show_window() {
    (void)m_fake->main_window()->show();
    m_fake->sync();
}

std::vector<std::string> UpdateRig::log_lines() const {
    std::vector<std::string> lines;
    // `substr(4)` drops the "log " prefix.
    for (std::string& call : m_fake->calls_starting({"log "})) lines.push_back(call.substr(4));
    return lines;
}

std::size_t UpdateRig::count_log(std::string_view line) const {
    auto lines = log_lines();
    // Only lines that match the whole text are counted.
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t UpdateRig::count_calls(std::string_view text) const {
    auto texts = m_fake->call_texts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

bool UpdateRig::wait_for_call(std::string_view text) const {
    // Polls every 5 ms and gives up after 30 s.
    return wait_until([&] { return count_calls(text) > 0; }, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

}  // namespace korvanel::test
