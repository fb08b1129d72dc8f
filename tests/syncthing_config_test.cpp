// The engine configuration commands and the folder status report against a scripted
// loopback server standing in for the engine: the exact requests and bodies each command
// sends, how answers of every shape are read, and which failures reach the page.

#include <gtest/gtest.h>

#include <thread>

#include "commands/syncthing.h"
#include "common/engine_fixture.h"
#include "common/files.h"
#include "common/scripted_engine.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "monitor/monitor.h"
#include "platform/fake/fake_platform.h"
#include "syncthing/config.h"
#include "syncthing/folder_status.h"

namespace korvanel::syncthing {
namespace {

using test::ScriptedEngine;

// The system status answer that every request case gets; commands that need this device's id must
// put "MYID-AAA" into their paths and device lists, as in the PATCH to
// /rest/config/devices/MYID-AAA.
constexpr const char* my_status = R"({"myID":"MYID-AAA"})";

// Each test builds its own table holding only what register_syncthing_commands adds, so dispatch
// can reach only the engine commands.
CommandTable engine_commands() {
    CommandTable table;
    commands::register_syncthing_commands(table);
    return table;
}

// One case's outcome: lines are the requests the scripted engine recorded, in order, each as
// method and path followed by the compact body when one was sent; value is compared with the
// compact dump of the answer; a set error means the reply must fail with exactly that text.
struct Expect {
    std::vector<std::string> lines;
    std::optional<std::string> value;  // the answer's JSON text
    std::optional<std::string> error;
};

// Asserts that the reply was answered before reading ok() or error(). The recorded requests are
// compared in every case, failures included, so a failing case also proves which requests went out
// before it stopped.
void check(ScriptedEngine& engine, const platform::fake::ProbePtr& reply, const Expect& expect) {
    ASSERT_TRUE(reply->answered());
    EXPECT_EQ(engine.lines(), expect.lines);
    if (expect.error) {
        EXPECT_FALSE(reply->ok());
        EXPECT_EQ(reply->error(), *expect.error);
    } else {
        // When no value is expected, the answer must dump as "null", so a command whose success
        // carries no data has to answer JSON null rather than an empty object.
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(dump_compact(reply->value()), expect.value.value_or("null"));
    }
}

// Checks the exact request lines and bodies. The device name goes to this device's id whatever
// deviceId is passed. An empty address list is sent as ["dynamic"], but a non-empty one goes out
// as given, blanks included. Folder devices list this device first and then the server, even when
// both are the same id. Paths and ignore patterns are sent untrimmed. Ids are percent-encoded in
// paths and queries but kept raw in bodies; for example, "ç" becomes its two UTF-8 bytes %C3%A7.
TEST(SyncthingConfig, RequestsAndBodies) {
    struct Case {
        const char* what;
        const char* command;
        Json args;
        Expect expect;
    };
    // Only system status is scripted. Every other request gets the scripted engine's default
    // answer, which the commands read as no ignores, not connected, and a status of "unknown" with
    // completion 100.0.
    const Case cases[] = {
        {"my id", "st_my_id", Json::object(), {{"GET /rest/system/status"}, R"("MYID-AAA")", {}}},
        {"device name goes to this device",
         "st_set_device_name",
         {{"name", "Portàtil d'en Pere"}, {"deviceId", "OTHER"}},
         {{"GET /rest/system/status", R"(PATCH /rest/config/devices/MYID-AAA {"name":"Portàtil d'en Pere"})"}, {}, {}}},
        {"server device without addresses is dynamic",
         "st_add_server_device",
         {{"deviceId", "SRV-1"}, {"name", "Servidor"}, {"addresses", Json::array()}},
         {{R"(PUT /rest/config/devices/SRV-1 {"addresses":["dynamic"],"deviceID":"SRV-1","introducer":true,"name":"Servidor"})"},
          {},
          {}}},
        {"server device addresses unchanged and in order",
         "st_add_server_device",
         {{"deviceId", "SRV-1"}, {"name", ""}, {"addresses", {"tcp://b.example:22000", "", "quic://a.example:1"}}},
         {{R"(PUT /rest/config/devices/SRV-1 {"addresses":["tcp://b.example:22000","","quic://a.example:1"],"deviceID":"SRV-1","introducer":true,"name":""})"},
          {},
          {}}},
        {"folder entry, this device first",
         "st_upsert_folder",
         {{"folderId", "empreses"}, {"label", "EMPRESES"}, {"path", "/home/u/Documents/EMPRESES"}, {"serverDeviceId", "SRV-1"}},
         {{"GET /rest/system/status",
           R"(PUT /rest/config/folders/empreses {"devices":[{"deviceID":"MYID-AAA"},{"deviceID":"SRV-1"}],"fsWatcherDelayS":1,"id":"empreses","label":"EMPRESES","path":"/home/u/Documents/EMPRESES","type":"sendreceive"})"},
          {},
          {}}},
        {"folder shared with this device twice",
         "st_upsert_folder",
         {{"folderId", "f"}, {"label", ""}, {"path", "rel/./p "}, {"serverDeviceId", "MYID-AAA"}},
         {{"GET /rest/system/status",
           R"(PUT /rest/config/folders/f {"devices":[{"deviceID":"MYID-AAA"},{"deviceID":"MYID-AAA"}],"fsWatcherDelayS":1,"id":"f","label":"","path":"rel/./p ","type":"sendreceive"})"},
          {},
          {}}},
        {"folder path unchanged",
         "st_set_folder_path",
         {{"folderId", "f"}, {"path", " /x/../y/ "}},
         {{R"(PATCH /rest/config/folders/f {"path":" /x/../y/ "})"}, {}, {}}},
        {"pause",
         "st_set_folder_paused",
         {{"folderId", "f"}, {"paused", true}},
         {{R"(PATCH /rest/config/folders/f {"paused":true})"}, {}, {}}},
        {"resume",
         "st_set_folder_paused",
         {{"folderId", "f"}, {"paused", false}},
         {{R"(PATCH /rest/config/folders/f {"paused":false})"}, {}, {}}},
        {"remove", "st_remove_folder", {{"folderId", "f"}}, {{"DELETE /rest/config/folders/f"}, {}, {}}},
        {"ignores read", "st_get_ignores", {{"folderId", "f"}}, {{"GET /rest/db/ignores?folder=f"}, "[]", {}}},
        {"ignores unchanged, blanks and repeats kept",
         "st_set_ignores",
         {{"folderId", "f"}, {"patterns", {" *.tmp ", "", "a", "a"}}},
         {{R"(POST /rest/db/ignores?folder=f {"ignore":[" *.tmp ","","a","a"]})"}, {}, {}}},
        {"ignores cleared",
         "st_set_ignores",
         {{"folderId", "f"}, {"patterns", Json::array()}},
         {{R"(POST /rest/db/ignores?folder=f {"ignore":[]})"}, {}, {}}},
        {"connection check", "st_is_connected_to", {{"deviceId", "SRV-1"}}, {{"GET /rest/system/connections"}, "false", {}}},
        {"folder status",
         "st_folder_status",
         {{"folderId", "f"}},
         {{"GET /rest/db/status?folder=f", "GET /rest/config/folders/f"},
          R"({"state":"unknown","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})",
          {}}},
        {"ids from outside are percent-encoded in paths",
         "st_remove_folder",
         {{"folderId", "a b/../c?x=1&y#z%"}},
         {{"DELETE /rest/config/folders/a%20b%2F..%2Fc%3Fx%3D1%26y%23z%25"}, {}, {}}},
        {"ids from outside are percent-encoded in queries",
         "st_get_ignores",
         {{"folderId", "f&folder=g"}},
         {{"GET /rest/db/ignores?folder=f%26folder%3Dg"}, "[]", {}}},
        {"non-ASCII ids are encoded byte by byte",
         "st_set_folder_path",
         {{"folderId", "carpeta-ç"}, {"path", "/p"}},
         {{R"(PATCH /rest/config/folders/carpeta-%C3%A7 {"path":"/p"})"}, {}, {}}},
        {"device ids too",
         "st_add_server_device",
         {{"deviceId", "SRV/1"}, {"name", "n"}, {"addresses", {"dynamic"}}},
         {{R"(PUT /rest/config/devices/SRV%2F1 {"addresses":["dynamic"],"deviceID":"SRV/1","introducer":true,"name":"n"})"},
          {},
          {}}},
    };
    const CommandTable table = engine_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh engine for each case, so the recorded lines start empty and no scripted answer
        // carries over from an earlier case.
        ScriptedEngine engine;
        engine.answer("GET", "/rest/system/status", my_status);
        check(engine, engine.call(table, c.command, c.args), c.expect);
    }
}

// One scripted answer per case, with its HTTP status. Ignores keep only the string elements of an
// "ignore" array, in order, and any other shape reads as []. A device counts as connected only
// when connections[id].connected is the boolean true under an id that matches case exactly. A
// non-2xx status fails as "syncthing returned <code> <reason>". A 200 from set_ignores with a
// non-empty "error" fails with that text, while an empty "error" is success.
TEST(SyncthingConfig, AnswersOfEveryShape) {
    struct Case {
        const char* what;
        const char* command;
        Json args;
        const char* method;
        const char* path;
        const char* body;
        int status;
        std::optional<std::string> value;
        std::optional<std::string> error;
    };
    // The argument objects shared by several cases below.
    const Json ignores = {{"folderId", "f"}};
    const Json connected = {{"deviceId", "SRV-1"}};
    const Case cases[] = {
        {"ignore null", "st_get_ignores", ignores, "GET", "/rest/db/ignores", R"({"ignore":null})", 200, "[]", {}},
        {"ignore absent", "st_get_ignores", ignores, "GET", "/rest/db/ignores", R"({"expanded":["x"]})", 200, "[]", {}},
        {"answer not an object", "st_get_ignores", ignores, "GET", "/rest/db/ignores", R"(["x"])", 200, "[]", {}},
        {"ignore not an array", "st_get_ignores", ignores, "GET", "/rest/db/ignores", R"({"ignore":"x"})", 200, "[]", {}},
        {"only the texts, in order", "st_get_ignores", ignores, "GET", "/rest/db/ignores",
         R"({"ignore":["b",1,null," a ",{"x":"y"},"b"]})", 200, R"(["b"," a ","b"])", {}},
        {"unknown folder", "st_get_ignores", ignores, "GET", "/rest/db/ignores", "folder not found", 500, {},
         "syncthing returned 500 Internal Server Error"},
        {"rejected pattern", "st_set_ignores", {{"folderId", "f"}, {"patterns", {"a[", "b"}}}, "POST",
         "/rest/db/ignores", R"({"ignore":["a[","b"],"error":"syntax error in pattern a["})", 200, {},
         "syntax error in pattern a["},
        {"accepted patterns", "st_set_ignores", {{"folderId", "f"}, {"patterns", {"b"}}}, "POST", "/rest/db/ignores",
         R"({"ignore":["b"],"expanded":["b"],"error":""})", 200, "null", {}},
        {"connected", "st_is_connected_to", connected, "GET", "/rest/system/connections",
         R"({"connections":{"SRV-1":{"connected":true}}})", 200, "true", {}},
        {"listed, not connected", "st_is_connected_to", connected, "GET", "/rest/system/connections",
         R"({"connections":{"SRV-1":{"connected":false}}})", 200, "false", {}},
        {"connected of another type", "st_is_connected_to", connected, "GET", "/rest/system/connections",
         R"({"connections":{"SRV-1":{"connected":"true"}}})", 200, "false", {}},
        {"id differs in case only", "st_is_connected_to", connected, "GET", "/rest/system/connections",
         R"({"connections":{"srv-1":{"connected":true}}})", 200, "false", {}},
        {"no connections member", "st_is_connected_to", connected, "GET", "/rest/system/connections", R"({})", 200,
         "false", {}},
        {"request failed", "st_is_connected_to", connected, "GET", "/rest/system/connections", "", 403, {},
         "syncthing returned 403 Forbidden"},
        {"answer not JSON", "st_remove_folder", {{"folderId", "f"}}, "DELETE", "/rest/config/folders/f", "<html>",
         200, {}, "parse syncthing response: "},
        {"myID missing", "st_my_id", Json::object(), "GET", "/rest/system/status", R"({"myID":7})", 200, {},
         "myID missing from system status"},
    };
    const CommandTable table = engine_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedEngine engine;
        // The scripted path carries no query, yet the request goes to /rest/db/ignores?folder=f,
        // so answers are matched on the path alone.
        engine.answer(c.method, c.path, c.body, c.status);
        auto reply = engine.call(table, c.command, c.args);
        ASSERT_TRUE(reply->answered());
        if (c.error) {
            // If the command wrongly succeeds, the value it produced is printed to show what was
            // read.
            ASSERT_FALSE(reply->ok()) << dump_compact(reply->value());
            // Only the prefix is compared, because the parse error continues with the JSON
            // parser's own message, and that case gives just "parse syncthing response: ".
            EXPECT_EQ(reply->error().substr(0, c.error->size()), *c.error);
        } else {
            ASSERT_TRUE(reply->ok()) << reply->error();
            EXPECT_EQ(dump_compact(reply->value()), *c.value);
        }
    }
}

// A command that needs this device's id writes nothing when the id cannot be had, and a
// malformed call reaches no engine at all.
TEST(SyncthingConfig, FailuresStopBeforeWriting) {
    // Expected failures are told apart by which requests went out: only the status GET when this
    // device's id is unusable, none at all when the arguments are rejected.
    struct Case {
        const char* what;
        const char* command;
        Json args;
        const char* status_answer;
        std::vector<std::string> lines;
        std::string error;
    };
    const Json folder = {{"folderId", "f"}, {"label", "l"}, {"path", "/p"}, {"serverDeviceId", "SRV-1"}};
    // "myId" spelled in another case counts as missing. In the last case the label's wrong type
    // goes unreported because folderId, the first key checked, is already missing, so argument
    // checks stop at the first fault.
    const Case cases[] = {
        {"folder without my id", "st_upsert_folder", folder, R"({"myId":"x"})", {"GET /rest/system/status"},
         "myID missing from system status"},
        {"name without my id", "st_set_device_name", {{"name", "n"}}, R"({})", {"GET /rest/system/status"},
         "myID missing from system status"},
        {"addresses missing", "st_add_server_device", {{"deviceId", "SRV-1"}, {"name", "n"}}, my_status, {},
         missing_arg_text("st_add_server_device", "addresses")},
        {"addresses null", "st_add_server_device", {{"deviceId", "SRV-1"}, {"name", "n"}, {"addresses", nullptr}},
         my_status, {}, "invalid args `addresses` for command `st_add_server_device`: invalid type: null, expected a sequence"},
        {"address not a text", "st_add_server_device", {{"deviceId", "SRV-1"}, {"name", "n"}, {"addresses", {"a", 1}}},
         my_status, {}, "invalid args `addresses` for command `st_add_server_device`: invalid type: integer `1`, expected a string"},
        {"paused not a flag", "st_set_folder_paused", {{"folderId", "f"}, {"paused", "true"}}, my_status, {},
         R"(invalid args `paused` for command `st_set_folder_paused`: invalid type: string "true", expected a boolean)"},
        {"first key missing first", "st_upsert_folder", {{"label", 3}}, my_status, {},
         missing_arg_text("st_upsert_folder", "folderId")},
    };
    const CommandTable table = engine_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedEngine engine;
        // The status answer is scripted even for the argument cases, so only the argument check
        // can explain an empty request list.
        engine.answer("GET", "/rest/system/status", c.status_answer);
        auto reply = engine.call(table, c.command, c.args);
        // Every case here expects an error, so no value is given.
        check(engine, reply, {c.lines, {}, c.error});
    }
}

TEST(SyncthingConfig, WithoutManagerOrEngine) {
    const CommandTable table = engine_commands();
    {
        // No manager registered: the shell's own text, naming the parameter.
        platform::fake::FakePlatform platform;
        // An App with an empty Context has no engine manager registered.
        App app(platform, Context{});
        auto reply = std::make_shared<platform::fake::ProbeReply>(platform);
        // dispatch returns true because the command exists; the failure arrives later through the
        // reply, which wait() blocks on.
        ASSERT_TRUE(table.dispatch(app, "st_my_id", Json::object(), reply));
        ASSERT_TRUE(reply->wait());
        // The expected text names the command and its manager parameter "st".
        EXPECT_EQ(reply->error(), state_not_managed_text("st_my_id", "st"));
    }
    {
        // Never started in this run: the ordinary request's restart refuses.
        ScriptedEngine engine(ScriptedEngine::Port::Unknown);
        // With no known port the request stops before any line is recorded, and the reply carries
        // never_started_text.
        auto reply = engine.call(table, "st_remove_folder", {{"folderId", "f"}});
        EXPECT_EQ(reply->error(), never_started_text);
        EXPECT_TRUE(engine.lines().empty());
    }
}

TEST(SyncthingConfig, OpenGui) {
    const CommandTable table = engine_commands();
    // st_open_gui is registered to run as Runs::Call.
    ASSERT_EQ(table.runs("st_open_gui"), Runs::Call);
    {
        // No known GUI port: the command fails with not_running_text and never asks the platform
        // to open a URL.
        ScriptedEngine engine(ScriptedEngine::Port::Unknown);
        auto reply = engine.call(table, "st_open_gui", Json::object());
        EXPECT_EQ(reply->error(), not_running_text);
        EXPECT_TRUE(engine.platform().calls_starting({"open_url"}).empty());
    }
    {
        ScriptedEngine engine;
        // With a running engine the panel opens at the loopback base URL on the scripted server's
        // port, through the platform, and no REST request is made.
        auto reply = engine.call(table, "st_open_gui", Json::object());
        EXPECT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(engine.platform().calls_starting({"open_url"}),
                  std::vector<std::string>{fmt::format("open_url http://127.0.0.1:{}", engine.server().port())});
        EXPECT_TRUE(engine.lines().empty());
    }
    {
        ScriptedEngine engine;
        // A platform failure is passed on behind the Catalan prefix "obre el panell de Syncthing:
        // ".
        engine.platform().fail("open_url", "no handler for http");
        auto reply = engine.call(table, "st_open_gui", Json::object());
        EXPECT_EQ(reply->error(), "obre el panell de Syncthing: no handler for http");
    }
}

// read_folder_status works on the status and config JSON alone. Completion is (globalBytes −
// needBytes) / globalBytes × 100, rounded to one decimal: 16 and 15 give 6.25, shown as 6.3; 3 and
// 1 give 66.67, shown as 66.7; 2000 and 1 give 99.95, shown as 100.0. A globalBytes of 0 gives
// 100.0, and needing more than the whole gives 0.0. sync-waiting and sync-preparing read as
// syncing, scan-waiting as scanning, and any other string or non-string as unknown. Only
// non-negative integer counts are kept, so -4 and 1.5 become 0. A boolean paused true in the
// config replaces the state, while the text "true" does not.
TEST(FolderStatus, ReadFromTheEngine) {
    struct Case {
        const char* what;
        Json status;
        Json config;
        const char* json;
    };
    const Case cases[] = {
        {"empty folder is complete", {{"globalBytes", 0}, {"needBytes", 5}, {"state", "idle"}}, Json::object(),
         R"({"state":"idle","completion":100.0,"needBytes":5,"globalBytes":0,"paused":false})"},
        {"needing more than the whole", {{"globalBytes", 10}, {"needBytes", 11}, {"state", "syncing"}}, Json(),
         R"({"state":"syncing","completion":0.0,"needBytes":11,"globalBytes":10,"paused":false})"},
        {"62.5 per mille rounds up", {{"globalBytes", 16}, {"needBytes", 15}, {"state", "sync-waiting"}}, Json(),
         R"({"state":"syncing","completion":6.3,"needBytes":15,"globalBytes":16,"paused":false})"},
        {"two thirds", {{"globalBytes", 3}, {"needBytes", 1}, {"state", "sync-preparing"}}, Json(),
         R"({"state":"syncing","completion":66.7,"needBytes":1,"globalBytes":3,"paused":false})"},
        {"999.5 per mille shows complete", {{"globalBytes", 2000}, {"needBytes", 1}, {"state", "scanning"}}, Json(),
         R"({"state":"scanning","completion":100.0,"needBytes":1,"globalBytes":2000,"paused":false})"},
        {"scan-waiting", {{"state", "scan-waiting"}}, Json(),
         R"({"state":"scanning","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})"},
        {"error", {{"state", "error"}}, {{"paused", false}},
         R"({"state":"error","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})"},
        {"paused wins over error", {{"state", "error"}, {"globalBytes", 4}}, {{"paused", true}},
         R"({"state":"paused","completion":100.0,"needBytes":0,"globalBytes":4,"paused":true})"},
        {"state not in the table", {{"state", "cleaning"}}, Json(),
         R"({"state":"unknown","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})"},
        {"state of another type and odd counts", {{"state", 3}, {"globalBytes", -4}, {"needBytes", 1.5}},
         {{"paused", "true"}},
         R"({"state":"unknown","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})"},
        {"largest sizes", {{"globalBytes", 18446744073709551615ULL}, {"needBytes", 0}, {"state", "idle"}}, Json(),
         R"({"state":"idle","completion":100.0,"needBytes":0,"globalBytes":18446744073709551615,"paused":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // to_json writes its keys in the fixed order state, completion, needBytes, globalBytes,
        // paused, so the texts compare exactly.
        EXPECT_EQ(dump_compact(read_folder_status(c.status, c.config).to_json()), c.json);
    }
}

TEST(FolderStatus, Requests) {
    const CommandTable table = engine_commands();
    {
        // An unknown folder: the 404 text the page looks for; no configuration request.
        ScriptedEngine engine;
        // A 404 on the status stops the command before the configuration request is made.
        engine.answer("GET", "/rest/db/status", R"({"error":"folder does not exist"})", 404);
        auto reply = engine.call(table, "st_folder_status", {{"folderId", "gone"}});
        EXPECT_EQ(reply->error(), "syncthing returned 404 Not Found");
        EXPECT_EQ(engine.lines(), std::vector<std::string>{"GET /rest/db/status?folder=gone"});
    }
    {
        // The configuration failing only means "not paused".
        ScriptedEngine engine;
        engine.answer("GET", "/rest/db/status", R"({"state":"idle","globalBytes":8,"needBytes":2})");
        // The configuration fails, but the status still comes back: completion is (8 − 2) / 8 =
        // 75.0 and paused reads false.
        engine.answer("GET", "/rest/config/folders/f", "oops", 500);
        auto reply = engine.call(table, "st_folder_status", {{"folderId", "f"}});
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(dump_compact(reply->value()),
                  R"({"state":"idle","completion":75.0,"needBytes":2,"globalBytes":8,"paused":false})");
    }
    {
        ScriptedEngine engine;
        engine.answer("GET", "/rest/db/status", R"({"state":"idle"})");
        // A paused configuration turns the idle state into "paused".
        engine.answer("GET", "/rest/config/folders/f", R"({"id":"f","paused":true})");
        auto reply = engine.call(table, "st_folder_status", {{"folderId", "f"}});
        EXPECT_EQ(dump_compact(reply->value()),
                  R"({"state":"paused","completion":100.0,"needBytes":0,"globalBytes":0,"paused":true})");
    }
}

}  // namespace
}  // namespace korvanel::syncthing

namespace korvanel::syncthing {
namespace {

// What the engine itself makes of ignore patterns and unknown folders.
TEST(SyncthingConfig, IgnoresAndStatusWithRealEngine) {
    // Starts a real engine process, unlike the scripted loopback server in the tests above.
    test::TestEngine engine({.name = "local"});
    ASSERT_TRUE(engine.start().ok());
    auto my_id = engine.device_id();
    ASSERT_TRUE(my_id.ok()) << my_id.error();
    const auto folder = engine.data_dir() / "EMPRESES";
    std::filesystem::create_directories(folder);
    SyncthingManager& st = engine.manager();
    // The folder is shared only with this device, so no peer is needed.
    ASSERT_TRUE(upsert_folder(st, "empreses", "EMPRESES", folder.string(), *my_id).ok());

    // A newly added folder has no ignore patterns.
    auto none = get_ignores(st, "empreses");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->empty());

    // Blanks and repeats go through the engine unchanged and come back in the same order.
    const std::vector<std::string> patterns = {"*.tmp", "", "(?d).DS_Store", "*.tmp"};
    ASSERT_TRUE(set_ignores(st, "empreses", patterns).ok());
    auto back = get_ignores(st, "empreses");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, patterns);

    // The engine rejects the pattern with an error naming it, and the folder then moves into the
    // error state, which can take up to 30 seconds.
    auto rejected = set_ignores(st, "empreses", {"a["});
    ASSERT_FALSE(rejected.ok());
    EXPECT_NE(rejected.error().find("a["), std::string::npos) << rejected.error();
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto status = folder_status(st, "empreses");
            return status && status->state == "error";
        },
        std::chrono::seconds(30)));
    // Clearing the patterns also leaves no bad pattern behind before the folder is removed.
    ASSERT_TRUE(set_ignores(st, "empreses", {}).ok());

    // The real engine answers an unknown folder with 500 for ignores but 404 for status, which is
    // why the tests above script those two codes.
    EXPECT_EQ(get_ignores(st, "unknown").error(), "syncthing returned 500 Internal Server Error");
    auto unknown = folder_status(st, "unknown");
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("404"), std::string::npos) << unknown.error();

    ASSERT_TRUE(remove_folder(st, "empreses").ok());
    // Once the folder is removed, its status fails like that of any unknown folder.
    EXPECT_FALSE(folder_status(st, "empreses").ok());
}

// Moving the synced folder the way the settings do it (pause, new path, resume) to an
// empty folder, between two paired engines. The engine must not find a folder marker
// there: an empty folder with a marker is a folder whose every file was deleted, and the
// engine would send those deletions to the server. Without the marker it stops the
// folder, and the overview shows that as a problem instead of "Tot al dia".
TEST(SyncthingConfig, RelocationToAnEmptyFolderStopsTheFolderWithoutAMarker) {
    namespace fs = std::filesystem;
    test::TestEngine local({.name = "local"});
    test::TestEngine server({.name = "server"});
    ASSERT_TRUE(local.start().ok());
    ASSERT_TRUE(server.start().ok());
    // Pairing and sharing set up both engines so that a file made on the server side travels to
    // the local folder.
    ASSERT_TRUE(test::pair(local, server).ok());
    const fs::path before = local.data_dir() / "EMPRESES";
    const fs::path server_folder = server.data_dir() / "EMPRESES";
    ASSERT_TRUE(test::share_folder(local, before, server, server_folder, "empreses").ok());
    ASSERT_TRUE(test::wait_connected(local, server));
    // The file is created on the server's side; waiting for it to appear locally proves that sync
    // works before the move.
    test::touch(server_folder / "Client A" / "factura.pdf", "pdf");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(before / "Client A" / "factura.pdf"); },
                                 std::chrono::seconds(60)))
        << local.output();
    // The old place holds the engine's folder marker, which the new, empty place must not get.
    ASSERT_TRUE(fs::exists(before / ".stfolder"));

    const fs::path after = local.data_dir() / "Nova ubicació";
    fs::create_directories(after);
    SyncthingManager& st = local.manager();
    // The same order as the settings: pause first, so the engine does not act on the folder while
    // its path changes, then set the path, then resume.
    ASSERT_TRUE(st.set_folder_paused("empreses", true).ok());
    ASSERT_TRUE(set_folder_path(st, "empreses", after.string()).ok());
    ASSERT_TRUE(st.set_folder_paused("empreses", false).ok());

    // The configuration is read back through a raw REST call, separate from the commands under
    // test.
    auto config = local.rest(Method::Get, "/rest/config/folders/empreses");
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(json_text(*config, "path"), after.string());
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto status = folder_status(st, "empreses");
            return status && status->state == "error";
        },
        std::chrono::seconds(30)))
        << local.output();
    // The new place stays empty, with no marker created there.
    EXPECT_FALSE(fs::exists(after / ".stfolder"));
    EXPECT_TRUE(fs::is_empty(after));

    // The overview, as the monitor computes it for the page and the tray.
    platform::fake::FakePlatform platform;
    App app(platform, Context{});
    // The monitor sees the local engine through its shared manager, as it would in the running
    // app.
    app.manage(local.shared_manager());
    monitor::SyncMonitor watcher(app.clock().steady_now());
    // No previous overview is passed in, only the watcher created at the app clock's current time.
    auto overview = monitor::compute(app, watcher, std::nullopt);
    ASSERT_TRUE(overview.ok()) << overview.error();
    EXPECT_EQ(monitor::state_name(overview->state), "problems");
    EXPECT_GE(overview->problems, 1u);
    EXPECT_EQ(overview->folder_path, after.string());

    // Nothing left this computer as a deletion: the server keeps its file.
    std::this_thread::sleep_for(test::scaled(std::chrono::seconds(3)));
    EXPECT_TRUE(fs::exists(server_folder / "Client A" / "factura.pdf"));

    // A folder that never held a file is another matter: the engine itself puts a marker at
    // its new place and keeps it running, which is safe, since there is nothing to delete.
    const fs::path empty_before = local.data_dir() / "buida";
    const fs::path empty_after = local.data_dir() / "buida nova";
    fs::create_directories(empty_after);
    ASSERT_TRUE(test::share_folder(local, empty_before, server, server.data_dir() / "buida", "buida").ok());
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(empty_before / ".stfolder"); }, std::chrono::seconds(30)));
    // This folder is moved without pausing it first.
    ASSERT_TRUE(set_folder_path(st, "buida", empty_after.string()).ok());
    // The engine writes the marker at the new place itself and does not stop the folder.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(empty_after / ".stfolder"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto status = folder_status(st, "buida");
            return status && status->state != "error";
        },
        std::chrono::seconds(30)));
}

}  // namespace
}  // namespace korvanel::syncthing
