// The command table as the page reaches it: routing, unknown names, argument reading.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/started_app.h"
#include "core/dispatcher.h"
#include "startup/command_table.h"
#include "tokens/tokens.h"
#include "window/window.h"

namespace korvanel {
namespace {

using platform::fake::FakeKeychain;
using platform::fake::ProbeReply;
using test::StartedApp;
using ::testing::HasSubstr;

// A call that each command accepts.
Json valid_args(const std::string& command) {
    if (command == "ui_log") return {{"level", "info"}, {"message", "hello"}};
    if (command == "set_ui_busy") return {{"busy", false}};
    if (command == "tokens_save") return {{"json", "{\"a\":1}"}};
    return Json::object();
}

// Answered within the call; every other command runs as a task.
const std::set<std::string> call_commands = {
    "ui_log",        "ui_ready",    "window_visible", "set_ui_busy",         "ui_activity",      "tokens_load",
    "tokens_save",   "tokens_clear", "st_open_gui",   "sync_overview",       "plan_moves",       "execute_moves",
    "delete_synced_files", "open_sync_folder", "open_synced_file", "reveal_synced_file"};

TEST(CommandTable, HoldsEveryCommandAndHowItRuns) {
    const CommandTable table = make_command_table();
    EXPECT_THAT(table.names(),
                ::testing::UnorderedElementsAre(
                    "ui_log", "ui_ready", "window_visible", "set_ui_busy", "ui_activity", "tokens_load", "tokens_save",
                    "tokens_clear", "st_open_gui", "sync_overview", "plan_moves", "execute_moves",
                    "delete_synced_files", "open_sync_folder", "open_synced_file", "reveal_synced_file", "update_now",
                    "import_files", "list_folder", "sync_toggle_pause", "st_ensure_running", "st_my_id",
                    "st_set_device_name", "st_add_server_device", "st_upsert_folder", "st_remove_folder",
                    "st_set_folder_path", "st_set_folder_paused", "st_get_ignores", "st_set_ignores",
                    "st_folder_status", "st_is_connected_to"));
    for (const std::string& name : table.names())
        EXPECT_EQ(table.runs(name), call_commands.count(name) ? Runs::Call : Runs::Task) << name;
}

TEST(CommandTable, EveryCallCommandIsAnsweredOnTheMainThreadBeforeDispatchReturns) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    // Without an engine or a synced folder these can only fail; they are still answered
    // within the call.
    const std::set<std::string> need_engine = {"st_open_gui",         "plan_moves",       "execute_moves",
                                               "delete_synced_files", "open_sync_folder", "open_synced_file",
                                               "reveal_synced_file"};
    for (const std::string& name : make_command_table().names()) {
        if (!call_commands.count(name)) continue;
        auto reply = started.fake().invoke(name, valid_args(name));
        ASSERT_TRUE(reply->wait()) << name;
        if (!need_engine.count(name)) {
            EXPECT_TRUE(reply->ok()) << name << ": " << reply->error();
        }
        EXPECT_TRUE(reply->answered_on_main()) << name;
        EXPECT_TRUE(reply->answered_during_dispatch()) << name;
        EXPECT_EQ(reply->answers(), 1) << name;
    }
}

TEST(CommandTable, ATaskCommandAnswersLaterFromThePool) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    CommandTable table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran_on_main{true};
    table.add("slow", Runs::Task, [&](App& app, const Args& args) -> Result<OrderedJson> {
        ran_on_main = app.platform().is_main_thread();
        released.wait();
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        return OrderedJson(*path);
    });

    auto dispatch = [&](Json args) {
        auto reply = std::make_shared<ProbeReply>(started.fake());
        bool handled = false;
        EXPECT_TRUE(started.fake().on_main([&] {
            reply->begin_dispatch();
            handled = table.dispatch(started.app(), "slow", args, reply);
            reply->end_dispatch();
        }));
        EXPECT_TRUE(handled);
        return reply;
    };
    auto answered = dispatch({{"path", "a/b"}});
    auto missing = dispatch(Json::object());
    // The dispatcher has returned; the tasks wait for the release.
    EXPECT_FALSE(answered->answered());
    EXPECT_FALSE(missing->answered());
    release.set_value();
    ASSERT_TRUE(answered->wait());
    ASSERT_TRUE(missing->wait());
    EXPECT_FALSE(ran_on_main);
    EXPECT_EQ(answered->value(), "a/b");
    EXPECT_FALSE(answered->answered_on_main());
    EXPECT_FALSE(answered->answered_during_dispatch());
    EXPECT_EQ(missing->error(), missing_arg_text("slow", "path"));
    EXPECT_FALSE(missing->answered_on_main());
}

TEST(CommandTable, UnknownNamesGetTheNotFoundTextAndRunNothing) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    for (const char* name : {"UI_READY", "ui_ready ", "ui-ready", "", " ui_ready", "ui_ready\n", "ST_MY_ID"}) {
        auto reply = started.fake().invoke(name);
        ASSERT_TRUE(reply->wait());
        EXPECT_FALSE(reply->ok()) << name;
        EXPECT_EQ(reply->error(), command_not_found_text(name));
        EXPECT_THAT(reply->error(), HasSubstr(name));
    }
    EXPECT_FALSE(started.app().state<window::WindowState>()->ready);
    EXPECT_FALSE(started.window_shown());
}

struct ArgCase {
    const char* name;
    const char* command;
    Json args;
    const char* key;
    const char* reason;  // part of the reader's message; empty for a missing key
};

class BadArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(BadArguments, FailNamingKeyAndCommandAndChangeNothing) {
    const ArgCase& c = GetParam();
    StartedApp started;
    ASSERT_TRUE(started.ready());
    auto state = started.app().state<window::WindowState>();
    state->busy = true;
    started.fake().clear_calls();

    auto reply = started.fake().invoke(c.command, c.args);
    ASSERT_TRUE(reply->wait());
    ASSERT_FALSE(reply->ok());
    if (*c.reason)
        EXPECT_EQ(reply->error(), invalid_arg_text(c.command, c.key, c.reason));
    else
        EXPECT_EQ(reply->error(), missing_arg_text(c.command, c.key));
    EXPECT_THAT(reply->error(), HasSubstr(std::string("`") + c.key + "`"));
    EXPECT_THAT(reply->error(), HasSubstr(std::string("`") + c.command + "`"));

    EXPECT_TRUE(state->busy);
    EXPECT_EQ(started.fake().fake_keychain().count(FakeKeychain::Op::Set), 0);
    // Nothing was logged and nothing reached the keychain or the window.
    started.fake().sync();
    EXPECT_THAT(started.fake().call_texts(), ::testing::ElementsAre(::testing::StartsWith("test: on_main")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        ArgCase{"ui_log_without_message", "ui_log", {{"level", "error"}}, "message", ""},
        ArgCase{"ui_log_without_anything", "ui_log", Json::object(), "level", ""},
        ArgCase{"ui_log_level_number", "ui_log", {{"level", 3}, {"message", "m"}}, "level",
                "invalid type: integer `3`, expected a string"},
        ArgCase{"ui_log_message_null", "ui_log", {{"level", "warn"}, {"message", nullptr}}, "message",
                "invalid type: null, expected a string"},
        ArgCase{"busy_missing", "set_ui_busy", {{"Busy", false}}, "busy", ""},
        ArgCase{"busy_as_text", "set_ui_busy", {{"busy", "true"}}, "busy",
                "invalid type: string \"true\", expected a boolean"},
        ArgCase{"busy_null", "set_ui_busy", {{"busy", nullptr}}, "busy", "invalid type: null, expected a boolean"},
        ArgCase{"busy_number", "set_ui_busy", {{"busy", 0}}, "busy", "invalid type: integer `0`, expected a boolean"},
        ArgCase{"arguments_not_an_object", "set_ui_busy", Json::array({true}), "busy",
                "invalid type: sequence, expected a map"},
        ArgCase{"tokens_without_json", "tokens_save", Json::object(), "json", ""},
        ArgCase{"tokens_as_object", "tokens_save", {{"json", {{"access", "x"}}}}, "json",
                "invalid type: map, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Args, ReadersTable) {
    const Json args = {{"text", "t"},   {"empty_text", ""},        {"flag", false},  {"texts", {"a", "b"}},
                       {"none", nullptr}, {"empty", Json::array()}, {"mixed", {"a", 1}}, {"number", 7}};
    Args read("cmd", args);

    EXPECT_EQ(*read.text("empty_text"), "");
    EXPECT_EQ(*read.flag("flag"), false);
    EXPECT_EQ(*read.texts("texts"), (std::vector<std::string>{"a", "b"}));
    // An empty array is present, not missing.
    ASSERT_TRUE(read.texts("empty"));
    EXPECT_TRUE(read.texts("empty")->empty());
    // Optional text: missing and null both mean none.
    EXPECT_EQ(*read.optional_text("absent"), std::nullopt);
    EXPECT_EQ(*read.optional_text("none"), std::nullopt);
    EXPECT_EQ(*read.optional_text("text"), std::optional<std::string>("t"));

    const struct {
        bool ok;
        std::string error;
        std::string expected;
    } failures[] = {
        {read.texts("mixed").ok(), read.texts("mixed").error(),
         invalid_arg_text("cmd", "mixed", "invalid type: integer `1`, expected a string")},
        {read.texts("text").ok(), read.texts("text").error(),
         invalid_arg_text("cmd", "text", "invalid type: string \"t\", expected a sequence")},
        {read.optional_text("number").ok(), read.optional_text("number").error(),
         invalid_arg_text("cmd", "number", "invalid type: integer `7`, expected a string")},
        {read.text("absent").ok(), read.text("absent").error(), missing_arg_text("cmd", "absent")},
        {read.value("absent").ok(), read.value("absent").error(), missing_arg_text("cmd", "absent")},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.error, f.expected);
    }
}

}  // namespace
}  // namespace korvanel
