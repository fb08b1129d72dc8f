// Session tokens in the real Secret Service (gnome-keyring on the private bus).

#include "desktop/driver.h"

namespace korvanel::desktop_test {
namespace {

// The query a second Secret Service client uses to read the session's item, apart from the
// program; a nonzero exit is taken to mean no item matched.
const std::vector<std::string> lookup = {"secret-tool", "lookup", "service", "com.korvanel.sync", "account",
                                         "session-tokens"};

// Reports a failure without stopping the test when "ok" is not true, and returns only "value",
// where null means nothing is stored.
OrderedJson call_ok(App& app, const std::string& command, const OrderedJson& args = OrderedJson::object()) {
    OrderedJson answer = app.call(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << dump_compact(answer);
    return answer["value"];
}

// One scenario, because every step shares the one keychain item of the session.
TEST(DesktopTokens, StoredByOneProcessReadByTheNextAndByOtherClientsThenCleared) {
    KORVANEL_REQUIRE_DESKTOP();
    // Starts from an empty keychain whatever an earlier run left; its exit status is ignored
    // because there may be nothing to clear.
    run_program({"secret-tool", "clear", "service", "com.korvanel.sync", "account", "session-tokens"});
    // Non-ASCII text, escaped quotes and backslashes, U+2028 and an emoji, so any re-encoding on
    // the way to or from the keychain shows as different bytes.
    const std::string tokens =
        R"({"access":"eyJ.ñ.日本","refresh":"r\"e'f\\r\u2028","note":"Sessió d'en Joan 🙂"})";
    Home home;
    {
        App first(home, Launch{{"--minimized"}});
        first.wait_page();
        // With no item stored, load answers ok with a null value rather than an error.
        EXPECT_EQ(call_ok(first, "tokens_load"), nullptr);
        EXPECT_EQ(call_ok(first, "tokens_save", {{"json", tokens}}), nullptr);
        EXPECT_EQ(call_ok(first, "tokens_load"), tokens);
        // An orderly SIGTERM exit with status 0; after it the item must already be in the keychain
        // for the lookup and the next process.
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(), 0);
    }
    std::string stored;
    ASSERT_EQ(run_program(lookup, &stored), 0);
    EXPECT_EQ(stored, tokens) << "another Secret Service client reads different bytes";

    {
        // Same home, new process: its load can only come from the keychain, not from the first
        // process's memory.
        App second(home, Launch{{"--minimized"}});
        second.wait_page();
        EXPECT_EQ(call_ok(second, "tokens_load"), tokens);
        EXPECT_EQ(call_ok(second, "tokens_clear"), nullptr);
        EXPECT_EQ(call_ok(second, "tokens_load"), nullptr);
        EXPECT_EQ(call_ok(second, "tokens_clear"), nullptr) << "clearing nothing is not a failure";
        second.signal(SIGTERM);
        ASSERT_EQ(second.wait_exit(), 0);
    }
    EXPECT_NE(run_program(lookup), 0) << "the item is still there";

    // Neither token text nor the key name "refresh" may reach any log line.
    for (const std::string& line : home.log_lines()) {
        EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
        EXPECT_EQ(line.find("refresh"), std::string::npos) << line;
    }
}

TEST(DesktopTokens, UnreachableSecretServiceFailsEachCallWithItsPrefix) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    Launch launch{{"--minimized"}};
    // Points the session bus at a socket path in the runtime folder that nothing creates, so every
    // Secret Service call fails to connect.
    launch.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.runtime() / "no-bus").string());
    App app(home, launch);
    app.wait_page();
    struct Case {
        const char* command;
        OrderedJson args;
        const char* prefix;
    };
    const Case cases[] = {
        {"tokens_load", OrderedJson::object(), "load tokens: "},
        {"tokens_save", {{"json", "secret-token-text"}}, "save tokens: "},
        {"tokens_clear", OrderedJson::object(), "clear tokens: "},
    };
    for (const Case& c : cases) {
        OrderedJson answer = app.call(c.command, c.args);
        ASSERT_EQ(answer["ok"], false) << c.command;
        const std::string error = answer["error"];
        // rfind(prefix, 0) is 0 only when the error begins with the prefix, e.g. "save tokens: "
        // followed by the cause.
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        EXPECT_GT(error.size(), std::string(c.prefix).size()) << "no cause after the prefix";
    }
    // A failed clear still empties the cache: the page sees no tokens for the rest of the run.
    EXPECT_EQ(app.call("tokens_load"), (OrderedJson{{"ok", true}, {"value", nullptr}}));
    for (const std::string& line : home.log_lines()) EXPECT_EQ(line.find("secret-token-text"), std::string::npos);
}

}  // namespace
}  // namespace korvanel::desktop_test
