// An update end to end with the real program: it runs from an install folder of its own,
// the page asks for "update_now", the program swaps the folder for the signed bundle from
// a loopback feed and starts again from it in the same process, with the window as it
// was.

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/autoupdate_rig.h"
#include "common/engine_fixture.h"
#include "core/context.h"
#include "desktop/driver.h"

namespace korvanel::desktop_test {
namespace {

namespace fs = std::filesystem;

// The control channel of a program that restarts in place: one connection per request,
// so that each request reaches whichever program listens now.
class Control {
public:
    explicit Control(fs::path path) : m_path(std::move(path)) {}
    const fs::path& path() const { return m_path; }

    // The answer, or null when nothing listens or the connection broke.
    OrderedJson request(const OrderedJson& message) const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return OrderedJson();
        }
        const std::string line = dump_compact(message) + "\n";
        std::string answer;
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            while (answer.empty() || answer.back() != '\n') {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, static_cast<int>(scaled(60s).count())) <= 0) break;
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        if (answer.empty() || answer.back() != '\n') return OrderedJson();
        return OrderedJson::parse(answer, nullptr, false);
    }

    OrderedJson eval(const std::string& body) const { return request({{"op", "eval"}, {"body", body}}); }
    bool page_loaded() const { return flag(eval("return typeof window.testPage === 'object'"), "value"); }
    bool window_visible() const { return flag(request({{"op", "state"}}), "visible"); }

private:
    static bool flag(const OrderedJson& answer, const char* key) {
        return answer.is_object() && answer.contains(key) && answer[key] == true;
    }
    fs::path m_path;
};

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos;
    return count;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The program run from an install folder of its own, with a feed that offers version
// 99.0.0 of the same program.
struct InstalledRun {
    Home home;
    fs::path install = home.root() / "opt";
    test::UpdateFeed feed;
    Control control{home.runtime() / "update-control.sock"};
    std::unique_ptr<App> app;

    // `prepare` runs on the home before the program starts; `env` is added to its environment.
    explicit InstalledRun(const std::function<void(const Home&)>& prepare = {},
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
        if (prepare) prepare(home);
        fs::create_directories(install);
        fs::copy_file(test_executable(), install / "korvanel-sync");
        fs::create_symlink("/usr/bin/syncthing", install / "syncthing");
        test::Offer offer{"99.0.0"};
        offer.bundle = {
            {"korvanel-sync", test::update::EntryKind::File, test::update::read_file(test_executable()), "", 0755},
            {"syncthing", test::update::EntryKind::File, "#!/bin/sh\nexec /usr/bin/syncthing \"$@\"\n", "", 0755},
            {"bundle-version", test::update::EntryKind::File, "99.0.0\n", "", 0644},
        };
        feed.offer(offer);
        Launch launch;
        launch.executable = install / "korvanel-sync";
        launch.control = false;
        launch.env = feed.environment();
        launch.env.emplace_back("KORVANEL_TEST_CONTROL", control.path().string());
        for (const auto& entry : env) launch.env.push_back(entry);
        app = std::make_unique<App>(home, launch);
    }
    // Waits for the page and reports it ready: a manual start shows the window.
    ::testing::AssertionResult shown() {
        if (!wait_until([&] { return control.page_loaded(); })) return ::testing::AssertionFailure() << app->output();
        control.eval("await window.testPage.call('ui_ready'); return null");
        if (!wait_until([&] { return control.window_visible(); })) return ::testing::AssertionFailure() << app->output();
        return ::testing::AssertionSuccess();
    }
    bool restarted() {
        return wait_until([&] { return count_containing(home.log_lines(), "] launch: ") == 2; }, 90s);
    }
};

TEST(DesktopUpdate, UpdateNowRestartsFromTheNewBundleWithTheWindowAsItWas) {
    KORVANEL_REQUIRE_DESKTOP();
    InstalledRun run;
    Home& home = run.home;
    const fs::path& install = run.install;
    Control& control = run.control;
    App& app = *run.app;
    ASSERT_TRUE(run.shown());

    // The answer never comes: the program goes away under the call.
    control.eval("window.__KORVANEL__.invoke('update_now'); return null");
    ASSERT_TRUE(run.restarted()) << joined(home.log_lines()) << app.output();
    EXPECT_TRUE(app.running());

    const auto lines = home.log_lines();
    const std::string running_version = build_context()->version.to_string();
    EXPECT_EQ(count_containing(lines, "[korvanel_sync_lib::autoupdate][INFO] update: " + running_version + " -> 99.0.0"),
              1u)
        << joined(lines);
    EXPECT_EQ(count_containing(lines, "[korvanel_sync_lib::syncthing][INFO] update: syncthing at port 0: no port recorded"),
              1u)
        << joined(lines);
    EXPECT_EQ(count_containing(lines, "[korvanel_sync_lib::autoupdate][INFO] update: installing"), 1u);
    EXPECT_EQ(count_containing(lines, "[korvanel_sync_lib][INFO] launch: AfterUpdate { visible: true }"), 1u)
        << joined(lines);
    EXPECT_FALSE(fs::exists(home.data() / "com.korvanel.sync" / "relaunch.json")) << "the marker was not used up";

    // The same process now runs the program of the new bundle, from the swapped folder.
    EXPECT_EQ(test::update::read_file(install / "bundle-version"), "99.0.0\n");
    std::error_code ec;
    const fs::path running = fs::read_symlink(fs::path("/proc") / std::to_string(app.pid()) / "exe", ec);
    EXPECT_EQ(running, install / "korvanel-sync") << "the process still runs the replaced program";

    // The window comes back once the new page is ready, since it was visible before.
    ASSERT_TRUE(wait_until([&] { return control.page_loaded(); })) << app.output();
    EXPECT_FALSE(control.window_visible());
    control.eval("await window.testPage.call('ui_ready'); return null");
    EXPECT_TRUE(wait_until([&] { return control.window_visible(); })) << app.output();
}

// The restart hands the new run the user's environment. A program opened for the user
// afterwards (here the browser with the engine's panel) runs without the options meant
// for our web process's script engine, unless the user set them himself.
TEST(DesktopUpdate, ProgramsOpenedAfterTheRestartGetTheUsersEnvironment) {
    KORVANEL_REQUIRE_DESKTOP();
    struct Case {
        const char* name;
        const char* user_value;  // the user's own JSC_useFTLJIT; null: not set
        const char* seen;        // what the opened program finds
    };
    const Case cases[] = {{"not set by the user", nullptr, "unset"}, {"set by the user", "true", "true"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path seen_file;
        // Kept past the run: the engine, also the restarted program's, listens there.
        std::optional<test::PortReservation> listen_port;
        // A browser that notes the variable, and an engine that stays on loopback.
        auto prepare = [&](const Home& home) {
            seen_file = home.root() / "seen.txt";
            const fs::path browser = home.root() / "browser.sh";
            test::update::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"${JSC_useFTLJIT-unset}\" > '" +
                                                  seen_file.string() + "'\n");
            fs::permissions(browser, fs::perms::owner_all);
            fs::create_directories(home.data() / "applications");
            test::update::write_file(home.data() / "applications" / "korvanel-browser.desktop",
                                     "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                                         " %u\nMimeType=x-scheme-handler/http;\n");
            test::update::write_file(home.config() / "mimeapps.list",
                                     "[Default Applications]\nx-scheme-handler/http=korvanel-browser.desktop\n");
            listen_port = test::write_loopback_config(home.data() / "com.korvanel.sync" / "syncthing");
        };
        std::vector<std::pair<std::string, std::string>> env{{"STHASHING", "minio"}};
        if (c.user_value) env.emplace_back("JSC_useFTLJIT", c.user_value);
        InstalledRun run(prepare, env);
        ASSERT_TRUE(run.shown());
        run.control.eval("window.__KORVANEL__.invoke('update_now'); return null");
        ASSERT_TRUE(run.restarted()) << joined(run.home.log_lines()) << run.app->output();

        ASSERT_TRUE(wait_until([&] { return run.control.page_loaded(); })) << run.app->output();
        for (const char* command : {"st_ensure_running", "st_open_gui"}) {
            const OrderedJson answer =
                run.control.eval(fmt::format("return await window.testPage.call('{}')", command));
            ASSERT_TRUE(answer.contains("value") && answer["value"].value("ok", false))
                << command << ": " << dump_compact(answer);
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(seen_file) && test::update::read_file(seen_file) != ""; }))
            << "the browser was not started";
        EXPECT_EQ(test::update::read_file(seen_file), std::string(c.seen) + "\n");
        // The exit path stops the engine this run started; killed, the program would leave it.
        run.app->signal(SIGTERM);
        EXPECT_EQ(run.app->wait_exit(), 0) << run.app->output();
        const fs::path engine_home = run.home.data() / "com.korvanel.sync" / "syncthing";
        EXPECT_TRUE(wait_until([&] { return test::processes_of_home(engine_home).empty(); }))
            << "the engine outlived the program";
    }
}

TEST(DesktopUpdate, AnUpdateHeldForTheUserGoesInWhenTheWindowIsClosedAndTheWindowStaysClosed) {
    KORVANEL_REQUIRE_DESKTOP();
    InstalledRun run;
    ASSERT_TRUE(run.shown());
    // The first check comes a minute after the start, while the window is shown and was
    // just used: the update waits for the user.
    ASSERT_TRUE(wait_until(
        [&] { return count_containing(run.home.log_lines(), "update: 99.0.0 downloaded, waiting for the window") == 1; },
        180s))
        << joined(run.home.log_lines());

    x_request_close(run.control.request({{"op", "state"}}).value("xid", 0ul));
    ASSERT_TRUE(run.restarted()) << joined(run.home.log_lines()) << run.app->output();
    EXPECT_EQ(count_containing(run.home.log_lines(), "[korvanel_sync_lib][INFO] launch: AfterUpdate { visible: false }"),
              1u)
        << joined(run.home.log_lines());

    // The new run's page reports ready and the window stays hidden.
    ASSERT_TRUE(wait_until([&] { return run.control.page_loaded(); })) << run.app->output();
    run.control.eval("await window.testPage.call('ui_ready'); return null");
    run.control.eval("return null");
    const OrderedJson state = run.control.request({{"op", "state"}});
    EXPECT_EQ(state.value("visible", true), false) << dump_compact(state);
    EXPECT_EQ(state.value("mapped", true), false) << dump_compact(state);
}

// An install cut short (the program killed while unpacking, or after the exchange) leaves
// its staging folder beside the install folder; the next start removes ours and nothing
// else: not a link of that name, not another user's folder, not what a link points to.
TEST(DesktopUpdate, StartUpRemovesTheFoldersOfInstallsCutShort) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    const fs::path install = home.root() / "opt";
    fs::create_directories(install);
    fs::copy_file(test_executable(), install / "korvanel-sync");
    fs::create_symlink("/usr/bin/syncthing", install / "syncthing");
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    test::update::write_file(outside / "keep", "kept");

    const fs::path unpacking = home.root() / ".opt.update-Ab12Cd";  // killed while unpacking
    fs::create_directories(unpacking / "share" / "deep");
    test::update::write_file(unpacking / "share" / "deep" / "part", "half");
    fs::create_symlink(outside, unpacking / "out");
    const fs::path swapped = home.root() / ".opt.update-Zz9999";  // killed after the exchange
    fs::create_directories(swapped);
    test::update::write_file(swapped / "korvanel-sync", "older program");
    const fs::path link = home.root() / ".opt.update-L1nk00";
    fs::create_symlink(outside, link);
    const fs::path foreign = home.root() / ".opt.update-N0b0dy";
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    Launch launch;
    launch.executable = install / "korvanel-sync";
    App app(home, launch);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(unpacking) && !fs::exists(swapped); }, 60s))
        << joined(home.log_lines()) << app.output();
    EXPECT_TRUE(wait_until([&] {
        return count_containing(home.log_lines(), "left by an interrupted install") == 2;
    })) << joined(home.log_lines());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::update::read_file(outside / "keep"), "kept");
    if (as_root) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(foreign)));
    }
    EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace korvanel::desktop_test
