/*
 * Gives a test a temporary home folder with HOME and the XDG folders pointed into it, then runs
 * the application's loop on its own thread on a fake platform and manual clock. The constructor
 * blocks until run_with hands the created App back through a promise and the fake platform reports
 * ready. stop() asks the platform to exit, joins the loop thread and keeps its exit status;
 * finish() then releases the App while a helper thread keeps advancing the clock so sleeping tasks
 * can end.
 */
#include "started_app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "startup/run.h"

namespace korvanel::test {

namespace {
const char* const variables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
}

// Each variable's earlier value, or its absence, is saved before it is overwritten so the
// destructor can restore it.
TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    for (const char* name : variables) {
        const char* value = std::getenv(name);
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", m_root.c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root / ".config").c_str(), 1);
    setenv("XDG_STATE_HOME", (m_root / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root / ".cache").c_str(), 1);
}

// A variable that was unset before is unset again rather than set to an empty value; removal
// errors are ignored.
TempHome::~TempHome() {
    for (const auto& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

std::filesystem::path TempHome::data_dir() const { return m_root / ".local/share/com.korvanel.sync"; }

std::filesystem::path TempHome::log_file() const {
    return m_root / ".local/state/com.korvanel.sync/Korvanel Sync.log";
}

// Binary mode keeps bytes as they are; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

StartedApp::StartedApp() : StartedApp(Config{}) {}

// `prepare` runs before the loop starts, so it can set up the fake platform and files in the home.
// The promise is held by shared_ptr so the loop thread and this constructor both keep it alive.
StartedApp::StartedApp(Config config) {
    platform::fake::FakePlatform::Options options;
    options.args = config.args;
    options.install_dir = m_home.root() / "opt";
    m_fake = std::make_unique<platform::fake::FakePlatform>(std::move(options));
    if (config.prepare) config.prepare(*m_fake, m_home);
    auto created = std::make_shared<std::promise<std::shared_ptr<App>>>();
    m_loop = std::thread([this, created] {
        StartOptions start;
        start.clock = &m_clock;
        start.on_app = [created](std::shared_ptr<App> app) { created->set_value(std::move(app)); };
        m_status = run_with(*m_fake, std::move(start));
    });
    m_app = created->get_future().get();
    m_ready = m_fake->wait_ready();
}

bool StartedApp::window_shown() {
    // Syncing first lets pending work on the loop reach the window before its state is read.
    m_fake->sync();
    return m_fake->main_window() && m_fake->main_window()->visible();
}

std::size_t StartedApp::count_calls(std::string_view text) {
    auto texts = m_fake->call_texts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Polls every 2 ms for up to 10 seconds.
bool StartedApp::wait_for_call(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_calls(text) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

int StartedApp::stop() {
    // Repeat calls return the status kept from the first stop.
    if (m_stopped) return m_status;
    m_stopped = true;
    m_fake->request_exit(0);
    if (m_loop.joinable()) m_loop.join();
    return m_status;
}

void StartedApp::finish() {
    stop();
    if (!m_app) return;
    // Tasks asleep on the manual clock (show fallbacks), or about to fall asleep on it,
    // are woken until the pools have drained; what they post after the loop ended is
    // dropped.
    std::atomic<bool> drained{false};
    // The waker keeps advancing the clock while the App is released, since a task may fall asleep
    // on it after any single advance.
    std::thread waker([&] {
        while (!drained) {
            m_clock.advance(std::chrono::hours(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    m_app.reset();
    // Set only after the reset returns, so the waker runs for the whole teardown.
    drained = true;
    waker.join();
}

StartedApp::~StartedApp() { finish(); }

}  // namespace korvanel::test
