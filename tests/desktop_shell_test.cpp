// The shell services as the page reaches them in the real window: each answers through
// the bridge, a name outside the granted set is refused, and exit ends the program and
// its engine.

#include <fmt/format.h>
#include <glib.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "common/engine_fixture.h"
#include "common/loopback_http.h"
#include "desktop/driver.h"
#include "manifest.h"
#include "platform/fake/system_info.h"

namespace korvanel::desktop_test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The Exec value of a desktop entry, split into arguments the way launchers do.
std::vector<std::string> exec_arguments(const std::string& entry) {
    std::istringstream lines(entry);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Exec=", 0) != 0) continue;
        int argc = 0;
        char** argv = nullptr;
        if (!g_shell_parse_argv(line.c_str() + 5, &argc, &argv, nullptr)) return {};
        std::vector<std::string> out(argv, argv + argc);
        g_strfreev(argv);
        return out;
    }
    return {};
}

// A program run from an install folder whose path holds a blank, as on systems where
// the user picked such a folder.
struct BlankInstall {
    explicit BlankInstall(const Home& home) : dir(home.root() / "Programes de prova") {
        fs::create_directories(dir);
        fs::copy_file(test_executable(), executable());
        fs::create_symlink(test::syncthing_executable(), dir / "syncthing");
    }
    fs::path executable() const { return dir / "korvanel-sync"; }
    fs::path dir;
};

TEST(DesktopShell, ServicesAnswerThePageInTheRealWindow) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    BlankInstall install(home);
    fs::create_directories(home.config());
    std::ofstream(home.config() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers de feina\"\n";

    test::LoopbackHttpServer server;
    server.on("POST", "/eco", [](const test::HttpRequest& request) {
        auto response = test::HttpResponse::text("eco: " + request.body, 201);
        response.headers.emplace_back("X-Korvanel", "prova");
        return response;
    });

    Launch launch{{"--minimized"}};
    launch.executable = install.executable();
    App app(home, launch);
    app.wait_page();

    auto value = [&](const std::string& name, const OrderedJson& args = OrderedJson::object()) {
        OrderedJson answer = app.call(name, args);
        EXPECT_EQ(answer["ok"], true) << name << ": " << dump_compact(answer);
        return answer["value"];
    };

    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(value("shell:app_version"), manifest::version);
    EXPECT_EQ(value("shell:hostname"), uts.nodename);
    // GLib in the window, the plain reading of os-release in the headless platform.
    EXPECT_EQ(value("shell:os_version"), platform::fake::os_version());
    EXPECT_EQ(value("shell:documents_dir"), (home.root() / "Papers de feina").string());
    EXPECT_EQ(value("shell:path_join", {{"parts", OrderedJson::array({"/dades", "carpeta amb espai", "a.txt"})}}),
              "/dades/carpeta amb espai/a.txt");

    // http_fetch: a loopback server reached by name, the body and headers both ways.
    const std::string url = fmt::format("http://localhost:{}/eco", server.port());
    OrderedJson fetched = value("shell:http_fetch", {{"method", "POST"},
                                                     {"url", url},
                                                     {"headers", OrderedJson::array({{"Content-Type", "text/plain"}})},
                                                     {"body", "hola"}});
    EXPECT_EQ(fetched["status"], 201);
    EXPECT_EQ(fetched["statusText"], "Created");
    EXPECT_EQ(fetched["url"], url);
    EXPECT_EQ(fetched["body"], "eco: hola");
    bool header_seen = false;
    for (const auto& pair : fetched["headers"])
        header_seen = header_seen || (g_ascii_strcasecmp(pair[0].get<std::string>().c_str(), "x-korvanel") == 0 &&
                                      pair[1] == "prova");
    EXPECT_TRUE(header_seen) << dump_compact(fetched["headers"]);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, "hola");
    EXPECT_EQ(server.requests()[0].header("Content-Type"), "text/plain");

    // A loopback address by number is outside the scope: refused before anything is sent.
    const std::string numeric = fmt::format("http://127.0.0.1:{}/eco", server.port());
    OrderedJson refused = app.call("shell:http_fetch", {{"method", "GET"}, {"url", numeric}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "url not allowed on the configured scope: " + numeric);
    EXPECT_EQ(server.request_count(), 1u);

    // Autostart: the entry appears with an Exec line that survives the blank in the path.
    const fs::path entry = home.config() / "autostart" / "com.korvanel.sync.desktop";
    EXPECT_EQ(value("shell:autostart_is_enabled"), false);
    EXPECT_EQ(value("shell:autostart_enable"), nullptr);
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = read_text(entry);
    EXPECT_EQ(exec_arguments(text), (std::vector<std::string>{install.executable().string(), "--minimized"})) << text;
    EXPECT_EQ(value("shell:autostart_is_enabled"), true);
    EXPECT_EQ(value("shell:autostart_disable"), nullptr);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(value("shell:autostart_is_enabled"), false);

    // Maximise and back.
    EXPECT_EQ(value("shell:toggle_maximize"), nullptr);
    EXPECT_TRUE(wait_until([&] { return app.state()["maximized"] == true; })) << dump_compact(app.state());
    EXPECT_EQ(value("shell:toggle_maximize"), nullptr);
    EXPECT_TRUE(wait_until([&] { return app.state()["maximized"] == false; })) << dump_compact(app.state());

    // Names outside the granted set, including ones that look like services.
    for (const std::string name : {"shell:whatever", "shell:", "shell:exit2", "shell:open"}) {
        OrderedJson answer = app.call(name);
        EXPECT_EQ(answer["ok"], false) << name;
        EXPECT_EQ(answer["error"], "Command " + name + " not allowed by ACL");
        EXPECT_EQ(answer["type"], "string");
    }
    EXPECT_TRUE(app.running());
}

TEST(DesktopShell, FolderPickerOpensAtTheGivenFolderAndAnswersOnce) {
    KORVANEL_REQUIRE_DESKTOP();
    // The keys must reach the picker, so this test has a display (and its focus) to itself.
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::vector<std::pair<std::string, std::string>> on_display = {{"DISPLAY", display.name()}};
    Home home;
    const fs::path start = home.root() / "Carpeta d'inici";
    fs::create_directories(start);
    App app(home, Launch{{"--minimized"}, on_display});
    app.wait_page();

    struct Case {
        const char* keys;
        OrderedJson expected;
    };
    // Accepting with nothing selected chooses the folder the picker shows.
    const Case cases[] = {{"Return", start.string()}, {"Escape", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        app.eval("window.testPage.picked = []; window.testPage.call('shell:pick_folder', {defaultPath: " +
                 dump_compact(OrderedJson(start.string())) + "}).then((r) => window.testPage.picked.push(r)); return null");
        // The main window stays hidden, so the only window shown is the picker.
        std::string found;
        ASSERT_TRUE(wait_until([&] {
            return run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}, &found,
                               on_display) == 0 &&
                   !found.empty();
        })) << "no picker shown";
        const std::string xid = found.substr(0, found.find('\n'));
        ASSERT_EQ(run_program({"xdotool", "windowfocus", "--sync", xid}, nullptr, on_display), 0);
        ASSERT_EQ(run_program({"xdotool", "key", "--clearmodifiers", c.keys}, nullptr, on_display), 0);
        ASSERT_TRUE(wait_until([&] { return app.eval("return window.testPage.picked.length") == 1; }));
        app.settle();
        EXPECT_EQ(app.eval("return window.testPage.picked"), OrderedJson::array({{{"ok", true}, {"value", c.expected}}}));
    }
}

TEST(DesktopShell, ExitEndsTheProgramWithItsCodeAndStopsTheEngine) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    const fs::path engine_home = home.data() / "com.korvanel.sync" / "syncthing";
    const auto listen_port = test::write_loopback_config(engine_home);
    // The call leaves the page a moment after the control answer, so that the program
    // ending does not cut that answer off.
    const auto request_exit = [](App& app, int code) {
        OrderedJson sent = app.request(
            {{"op", "eval"},
             {"body", fmt::format("setTimeout(() => window.testPage.call('shell:exit', {{code: {}}}), 200); return null",
                                  code)}});
        ASSERT_EQ(sent["ok"], true) << dump_compact(sent);
    };
    {
        App app(home, Launch{{"--minimized"}, {{"STHASHING", "minio"}}});
        app.wait_page();
        OrderedJson started = app.call("st_ensure_running");
        ASSERT_EQ(started["ok"], true) << dump_compact(started);
        ASSERT_FALSE(test::processes_of_home(engine_home).empty()) << "no engine runs for " << engine_home;
        request_exit(app, 0);
        ASSERT_EQ(app.wait_exit(), 0) << app.output();
        EXPECT_TRUE(wait_until([&] { return test::processes_of_home(engine_home).empty(); }))
            << "the engine outlived the program";
    }
    {
        App app(home, Launch{{"--minimized"}});
        app.wait_page();
        request_exit(app, 7);
        EXPECT_EQ(app.wait_exit(), 7) << app.output();
    }
}

}  // namespace
}  // namespace korvanel::desktop_test
