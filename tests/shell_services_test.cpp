// The shell services as the page calls them: argument checks, refusals, and the
// services that only read facts about this computer or go through the platform.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/system_info.h"
#include "shell/shell.h"
#include "shell/system_info.h"

namespace korvanel::shell {
namespace {

namespace fs = std::filesystem;
using platform::fake::documents_dir_from;
using platform::fake::FakePlatform;
using platform::fake::os_version_from;
using platform::fake::ProbePtr;
using platform::fake::ProbeReply;

// Builds the context each fixture's App gets; its version 1.2.3 is what shell:app_version answers,
// and the dereference requires that the parse succeeds.
Context test_context() {
    Context context;
    context.version = *SemVer::parse("1.2.3");
    return context;
}

// Fixture that pairs a fake platform with an App and a shell table that register_services fills in
// the constructor, so each test calls services by name, the way the page does.
class ShellServices : public ::testing::Test {
protected:
    ShellServices() { register_services(m_table); }

    // Sends one service call through handle and waits for its reply. handle must return true,
    // meaning the shell claimed the name; refusals count too, since they still answer with an
    // error. Both checks carry the service name so a failure points at the call, and the reply is
    // returned for the test to read ok, value or error.
    ProbePtr call(const std::string& name, Json args = Json::object()) {
        auto reply = std::make_shared<ProbeReply>(m_platform);
        EXPECT_TRUE(handle(m_app, m_table, name, args, reply)) << name;
        EXPECT_TRUE(reply->wait()) << name;
        return reply;
    }

    // Member order matters: m_app is built from m_platform, so the platform has to be declared
    // first to be constructed before it.
    FakePlatform m_platform;
    App m_app{m_platform, test_context()};
    ShellTable m_table;
};

// Each row pairs a service with arguments that break one rule and the key the error must name.
// Only the prefix "invalid args `key` for command `service`" is checked, so any detail after it
// may change freely.
TEST_F(ShellServices, MalformedArgumentsNameTheKey) {
    struct Row {
        const char* service;
        Json args;
        const char* key;
    };
    // A two-element header pair. The last row wraps it in an array and passes that array as the
    // whole argument value instead of an object, and expects the error to name method.
    const Json pair = Json::array({"Accept", "application/json"});
    // The rows cover these cases: missing keys and wrong JSON types; a method containing a blank;
    // headers given as an object, or as pairs of the wrong size or type; a header value carrying
    // CR LF; a body that is an object; path parts that are not an array of strings; and exit codes
    // that are strings, fractions or 1ll << 40 (1,099,511,627,776).
    const Row rows[] = {
        {"shell:http_fetch", {{"method", "GET"}}, "url"},
        {"shell:http_fetch", {{"url", "https://a.example/"}}, "method"},
        {"shell:http_fetch", {{"method", 1}, {"url", "https://a.example/"}}, "method"},
        {"shell:http_fetch", {{"method", "GE T"}, {"url", "https://a.example/"}}, "method"},
        {"shell:http_fetch", {{"method", "GET"}, {"url", Json::array()}}, "url"},
        {"shell:http_fetch", {{"method", "GET"}, {"url", "https://a.example/"}, {"headers", {{"Accept", "x"}}}}, "headers"},
        {"shell:http_fetch", {{"method", "GET"}, {"url", "https://a.example/"}, {"headers", Json::array({"Accept"})}}, "headers"},
        {"shell:http_fetch",
         {{"method", "GET"}, {"url", "https://a.example/"}, {"headers", Json::array({Json::array({"A", "b", "c"})})}},
         "headers"},
        {"shell:http_fetch",
         {{"method", "GET"}, {"url", "https://a.example/"}, {"headers", Json::array({Json::array({"A", 1})})}},
         "headers"},
        {"shell:http_fetch",
         {{"method", "GET"}, {"url", "https://a.example/"}, {"headers", Json::array({Json::array({"A", "b\r\nHost: x"})})}},
         "headers"},
        {"shell:http_fetch", {{"method", "POST"}, {"url", "https://a.example/"}, {"body", {{"a", 1}}}}, "body"},
        {"shell:path_join", Json::object(), "parts"},
        {"shell:path_join", {{"parts", "/a/b"}}, "parts"},
        {"shell:path_join", {{"parts", Json::array({"a", 2})}}, "parts"},
        {"shell:pick_folder", {{"defaultPath", 5}}, "defaultPath"},
        {"shell:exit", Json::object(), "code"},
        {"shell:exit", {{"code", "0"}}, "code"},
        {"shell:exit", {{"code", 1.5}}, "code"},
        {"shell:exit", {{"code", 1ll << 40}}, "code"},
        {"shell:http_fetch", Json::array({pair}), "method"},
    };
    // ASSERT stops at the first row that wrongly succeeds, because the error text checked next
    // would then mean nothing.
    for (const Row& row : rows) {
        auto reply = call(row.service, row.args);
        ASSERT_FALSE(reply->ok()) << row.service << " " << row.args.dump();
        const std::string prefix = std::string("invalid args `") + row.key + "` for command `" + row.service + "`";
        EXPECT_TRUE(reply->error().starts_with(prefix)) << row.args.dump() << ": " << reply->error();
    }
    // Nothing malformed ends the process.
    EXPECT_FALSE(m_platform.exit_code().has_value());
}

// Names the shell does not list are answered, not ignored. Each one must get exactly "Command
// <name> not allowed by ACL", including a name in other case, one with a trailing space and the
// bare prefix, so matching is exact.
TEST_F(ShellServices, NamesOutsideTheListAreRefused) {
    // Among them everything that would run a program or read a file the page names.
    for (const char* name : {"shell:execute", "shell:spawn", "shell:open", "shell:read_text_file", "shell:fs_read",
                             "shell:set_title", "shell:close", "shell:HTTP_FETCH", "shell:http_fetch ", "shell:"}) {
        // The same arguments are sent to every name; they must not change the answer.
        auto reply = call(name, {{"program", "/bin/sh"}, {"path", "/etc/passwd"}});
        ASSERT_FALSE(reply->ok()) << name;
        EXPECT_EQ(reply->error(), std::string("Command ") + name + " not allowed by ACL");
    }
    // The program's own commands are not the shell's business.
    auto reply = std::make_shared<ProbeReply>(m_platform);
    // Names without the shell: prefix make handle return false, leaving them to other handlers,
    // and the reply must stay unanswered.
    EXPECT_FALSE(handle(m_app, m_table, "ui_ready", Json::object(), reply));
    EXPECT_FALSE(handle(m_app, m_table, "plugin:shell|execute", Json::object(), reply));
    EXPECT_FALSE(reply->answered());
}

// Runs the fake platform's loop on its own thread, with the shell as the command hook, so
// shell:exit takes the same path as a real run: exit request, run events, end of the loop.
TEST(ShellExit, ExitEndsTheLoopThroughTheRunEvents) {
    FakePlatform platform;
    App app(platform, test_context());
    ShellTable table;
    register_services(table);
    // Filled by the run_event hook on the loop thread and read only after loop.join(), once that
    // thread has stopped pushing.
    std::vector<platform::RunEvent> events;  // main thread only
    platform::Hooks hooks;
    hooks.setup = [] { return ok(); };
    hooks.command = [&](const std::string& name, const Json& args, platform::ReplyPtr reply) {
        return handle(app, table, name, args, reply);
    };
    hooks.run_event = [&](platform::RunEvent event) { events.push_back(event); };
    // The lambda moves hooks into run on the loop thread; hooks and the captured locals outlive it
    // because the thread is joined before the test returns.
    std::thread loop([&] { platform.run(std::move(hooks)); });
    // Waits until the loop reports ready, so the invoke below reaches a running loop.
    ASSERT_TRUE(platform.wait_ready());

    // Code 0 travels to wait_exit; the reply is read only after join, once the loop has finished.
    auto reply = platform.invoke("shell:exit", {{"code", 0}});
    EXPECT_EQ(platform.wait_exit(), 0);
    loop.join();
    EXPECT_TRUE(reply->ok()) << reply->error();
    // The engine is stopped by the program's handlers of these two events.
    EXPECT_EQ(events, (std::vector<platform::RunEvent>{platform::RunEvent::Ready, platform::RunEvent::ExitRequested,
                                                       platform::RunEvent::Exit}));
}

// Autostart state lives in the fake platform, so enable and disable must show in the next
// is_enabled.
TEST_F(ShellServices, StartAtLoginGoesThroughThePlatform) {
    EXPECT_EQ(call("shell:autostart_is_enabled")->value(), false);
    EXPECT_TRUE(call("shell:autostart_enable")->ok());
    EXPECT_EQ(call("shell:autostart_is_enabled")->value(), true);
    EXPECT_TRUE(call("shell:autostart_disable")->ok());
    EXPECT_EQ(call("shell:autostart_is_enabled")->value(), false);

    // Once fail is set for autostart, the platform's error text reaches the page unchanged.
    m_platform.fail("autostart", "permission denied");
    auto failed = call("shell:autostart_enable");
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error(), "permission denied");
}

TEST_F(ShellServices, AppVersionAndPathJoin) {
    // The answer is the version set in test_context.
    EXPECT_EQ(call("shell:app_version")->value(), "1.2.3");

    struct Row {
        Json parts;
        const char* joined;
    };
    // The rows show what the join does and does not do. A trailing slash is not doubled, and an
    // absolute later part replaces what came before. ".." is kept rather than resolved, non-ASCII
    // names pass through, and no parts give an empty string.
    const Row rows[] = {
        {Json::array({"/home/anna/Documents", "EMPRESES"}), "/home/anna/Documents/EMPRESES"},
        {Json::array({"/home/anna/Documents/", "EMPRESES"}), "/home/anna/Documents/EMPRESES"},
        {Json::array({"/home/anna", "Documents", "Gestió 2025"}), "/home/anna/Documents/Gestió 2025"},
        {Json::array({"/home/anna", "/etc/passwd"}), "/etc/passwd"},
        {Json::array({"/home/anna", "../../etc"}), "/home/anna/../../etc"},
        {Json::array(), ""},
    };
    for (const Row& row : rows) EXPECT_EQ(call("shell:path_join", {{"parts", row.parts}})->value(), row.joined) << row.parts;
}

// documents_dir_from parses user-dirs text against a given home. Each row is the input text and
// the expected folder, or nullptr when none is found.
TEST(ShellSystemInfo, DocumentsFolderFromUserDirs) {
    const fs::path home = "/home/anna";
    struct Row {
        const char* text;
        const char* expected;  // nullptr: none
    };
    // The rows fix these rules: "$HOME/" expands to the home, alone giving the home itself; an
    // absolute path is taken as is; escaped quotes are unescaped; the last assignment wins.
    // Commented lines and other keys are skipped, and a relative path, $HOME without a following
    // slash, or an empty value give none.
    const Row rows[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Escriptori\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/anna/Documents"},
        {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Els meus documents\"\n",
         "/home/anna/Els meus documents"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/anna"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Doc \\\"A\\\"\"\n", "/home/anna/Doc \"A\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"\n", "/home/anna/New"},
        {"#XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", nullptr},
        {"XDG_DOCUMENTS_DIR=\"docs\"\n", nullptr},
        {"XDG_DOCUMENTS_DIR=\"$HOMEdocs\"\n", nullptr},
        {"XDG_DOCUMENTS_DIR=\"\"\n", nullptr},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Baixades\"\n", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        auto dir = documents_dir_from(row.text, home);
        if (row.expected) {
            ASSERT_TRUE(dir.has_value()) << row.text;
            EXPECT_EQ(dir->string(), row.expected) << row.text;
        } else {
            EXPECT_FALSE(dir.has_value()) << row.text << " gave " << dir->string();
        }
    }
}

// The service finds the settings file through HOME and XDG_CONFIG_HOME, so both are pointed into a
// fresh folder named after the process id.
TEST_F(ShellServices, DocumentsFolderReadsTheUsersSettingsOrFallsBack) {
    // Each suite runs in a process of its own, so the environment is ours to change.
    const fs::path root = fs::temp_directory_path() / ("korvanel-shell-docs-" + std::to_string(getpid()));
    // The .config folder is made now, so the last step only has to write the file.
    fs::create_directories(root / "home" / ".config");
    fs::create_directories(root / "config");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    // With no settings file at all, the answer falls back to Documents under HOME.
    EXPECT_EQ(call("shell:documents_dir")->value(), (root / "home" / "Documents").string());

    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the service reads the file.
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents de l'Anna\"\n";
    // $HOME in the file expands to the HOME set above; the apostrophe and blanks pass through.
    EXPECT_EQ(call("shell:documents_dir")->value(), (root / "home" / "Documents de l'Anna").string());

    // With XDG_CONFIG_HOME unset the file is looked for in ~/.config.
    unsetenv("XDG_CONFIG_HOME");
    // Written while XDG_CONFIG_HOME is unset, so this file, not the one under config, decides the
    // answer.
    std::ofstream(root / "home" / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    EXPECT_EQ(call("shell:documents_dir")->value(), "/srv/docs");
    // Removes the whole tree, including both settings files.
    fs::remove_all(root);
}

// os_version_from takes the os-release text and the kernel release; VERSION_ID is read with or
// without quotes.
TEST(ShellSystemInfo, OsVersion) {
    EXPECT_EQ(os_version_from("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n",
                              "6.1.0-18-amd64"),
              "12");
    EXPECT_EQ(os_version_from("ID=ubuntu\nVERSION_ID=24.04\n", "6.8.0"), "24.04");
    // Rolling releases give no version: the kernel's release stands in.
    EXPECT_EQ(os_version_from("PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", "6.1.0-18-amd64"),
              "6.1.0-18-amd64");
    // Empty os-release text also falls back to the kernel release.
    EXPECT_EQ(os_version_from("", "6.1.0"), "6.1.0");
}

// The fake answers with whatever set_folder_choice stored, and records each picker call with its
// start folder, or "-" when there is none.
TEST_F(ShellServices, FolderPickerStartsWhereThePageSaysAndAnswersTheChoice) {
    m_platform.set_folder_choice(fs::path("/home/anna/Clients"));
    auto chosen = call("shell:pick_folder", {{"defaultPath", "/home/anna/Documents/EMPRESES"}});
    EXPECT_EQ(chosen->value(), "/home/anna/Clients");

    // nullopt stands for a closed dialog, which the service answers with JSON null rather than an
    // error.
    m_platform.set_folder_choice(std::nullopt);
    auto closed = call("shell:pick_folder", {{"defaultPath", nullptr}});
    ASSERT_TRUE(closed->ok());
    EXPECT_TRUE(closed->value().is_null());
    // A start that is not absolute is no place to start from.
    call("shell:pick_folder", {{"defaultPath", "Documents"}});
    // The relative start "Documents" is recorded as "-", the same as null.
    EXPECT_EQ(m_platform.calls_starting({"pick_folder"}),
              (std::vector<std::string>{"pick_folder /home/anna/Documents/EMPRESES", "pick_folder -", "pick_folder -"}));

    // A platform failure is passed on as the error text.
    m_platform.fail("pick_folder", "no display");
    EXPECT_EQ(call("shell:pick_folder", {{"defaultPath", nullptr}})->error(), "no display");
}

// The fake keeps a maximised flag, so two toggles return to the start. calls_starting keeps only
// the recorded calls with the given prefixes, in order.
TEST_F(ShellServices, DragRegionServicesMoveAndMaximiseTheWindow) {
    EXPECT_TRUE(call("shell:start_dragging")->ok());
    EXPECT_TRUE(call("shell:toggle_maximize")->ok());
    EXPECT_TRUE(m_platform.maximized());
    EXPECT_TRUE(call("shell:toggle_maximize")->ok());
    EXPECT_FALSE(m_platform.maximized());
    EXPECT_EQ(m_platform.calls_starting({"window.start_drag", "window.toggle_maximize"}),
              (std::vector<std::string>{"window.start_drag", "window.toggle_maximize", "window.toggle_maximize"}));
}

}  // namespace
}  // namespace korvanel::shell
