// The engine event task: how batches move `since`, the current item and "sync:changed",
// one poll at a time against a scripted engine; and the whole road against two real
// engines paired on loopback, from the page's setup commands to a file that arrives from
// the engine standing in for the server.

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commands/syncthing.h"
#include "common/engine_fixture.h"
#include "common/scripted_engine.h"
#include "core/dispatcher.h"
#include "monitor/monitor.h"
#include "syncthing/events.h"

namespace korvanel::syncthing {
namespace {

// What set-up hands the event task: the sync monitor's refresh.
AfterPoll refresh_monitor(App& app) {
    // The returned callback holds the App by reference, so that App must outlive the event task
    // that calls it; after each poll it hands the cursor's current file, or nullopt, to
    // monitor::refresh.
    return [&app](const std::optional<std::string>& current_file) { monitor::refresh(app, current_file); };
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::ScriptedEngine;

TEST(EngineEvents, PollPath) {
    // The path carries the cursor value as since, a 15 s long-poll timeout and a fixed list of
    // event types; the since value is the only part that changes.
    EXPECT_EQ(events_path(0),
              "/rest/events?since=0&timeout=15&events=DownloadProgress,ItemStarted,ItemFinished,StateChanged,"
              "FolderSummary,FolderCompletion,FolderErrors,DeviceConnected,DeviceDisconnected,FolderPaused,"
              "FolderResumed,ConfigSaved,LocalIndexUpdated,RemoteIndexUpdated");
    // The largest std::int64_t value must be printed in full digits. The prefix is 19 characters
    // of "/rest/events?since=", then 19 digits, then "&ti", which makes 41.
    EXPECT_EQ(events_path(9223372036854775807).substr(0, 41), "/rest/events?since=9223372036854775807&ti");
}

// latest_download looks only at the smallest folder key and takes the smallest path inside it.
// Other fields, such as bytesDone, are ignored.
TEST(EngineEvents, LatestDownload) {
    struct Case {
        const char* what;
        Json data;
        std::optional<std::string> item;
    };
    // If the smallest folder is empty or is not an object, the result is nullopt even when a later
    // folder has entries. Null or array input also gives nullopt. In the byte-order case, 'B'
    // (0x42) sorts before 'a' and 'b', so "B/y" wins.
    const Case cases[] = {
        {"smallest folder, then smallest path",
         Json::parse(R"({"b":{"a.txt":{}},"a":{"z.txt":{"bytesDone":1},"m.txt":{}}})"), "m.txt"},
        {"byte order, not letter order", Json::parse(R"({"f":{"b/x":{},"B/y":{},"a":{}}})"), "B/y"},
        {"empty object", Json::object(), {}},
        {"first folder empty", Json::parse(R"({"a":{},"b":{"x":{}}})"), {}},
        {"first folder not an object", Json::parse(R"({"a":["x"],"b":{"x":{}}})"), {}},
        {"null", Json(), {}},
        {"array", Json::array({"x"}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(latest_download(c.data), c.item);
    }
}

// Each step feeds one batch to the same cursor. It then checks the return of take, meaning whether
// the page must hear "sync:changed", along with since and the current file afterwards.
TEST(EngineEvents, Batches) {
    struct Step {
        const char* batch;
        std::int64_t since;
        std::optional<std::string> current_file;
        bool changed;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // These cases trace several rules. since becomes the highest valid integer id and never goes
    // down. Negative, fractional, string and out-of-range ids are skipped. A non-array answer is
    // no events. ItemStarted sets the current file to the item's last path part. Only
    // ItemFinished, LocalIndexUpdated, RemoteIndexUpdated and FolderErrors count as a change here.
    // DownloadProgress with empty or missing data keeps the previous current file.
    const Case cases[] = {
        {"since follows the highest id and never decreases",
         {{R"([{"id":40,"type":"ConfigSaved"},{"id":42,"type":"StateChanged"},{"id":41}])", 42, {}, false},
          {R"([{"id":7,"type":"FolderSummary"}])", 42, {}, false},
          {R"([{"id":-5},{"id":43.5},{"id":"50"},{"id":18446744073709551615}])", 42, {}, false},
          {R"([{"id":43}])", 43, {}, false}}},
        {"non-array answers are no events",
         {{"null", 0, {}, false}, {R"({"id":5,"type":"ItemFinished"})", 0, {}, false}, {"[]", 0, {}, false}}},
        {"started, finished elsewhere, finished",
         {{R"([{"id":1,"type":"ItemStarted","data":{"item":"a/b/report.pdf"}}])", 1, "report.pdf", false},
          {R"([{"id":2,"type":"ItemFinished","data":{"item":"a/b/other.pdf"}}])", 2, "report.pdf", true},
          {"[]", 2, "report.pdf", false},
          {R"([{"id":3,"type":"ItemFinished","data":{"item":"a/b/report.pdf"}}])", 3, {}, true}}},
        {"one change for many changing events",
         {{R"([{"id":1,"type":"ItemFinished","data":{}},{"id":2,"type":"ItemFinished"},{"id":3,"type":"LocalIndexUpdated"}])",
           3, {}, true},
          {R"([{"id":4,"type":"RemoteIndexUpdated"}])", 4, {}, true},
          {R"([{"id":5,"type":"FolderErrors","data":{"errors":[]}}])", 5, {}, true},
          {R"([{"id":6,"type":"FolderCompletion"},{"id":7,"type":"DeviceConnected"},{"id":8,"type":"FolderPaused"}])",
           8, {}, false}}},
        {"download progress",
         {{R"([{"id":1,"type":"DownloadProgress","data":{"b":{"x":{}},"a":{"z.txt":{},"m.txt":{}}}}])", 1, "m.txt",
           false},
          {R"([{"id":2,"type":"DownloadProgress","data":{}}])", 2, "m.txt", false},
          {R"([{"id":3,"type":"DownloadProgress"}])", 3, "m.txt", false}}},
        {"odd item values",
         {{R"([{"id":1,"type":"ItemStarted","data":{"item":"dir/"}}])", 1, "", false},
          {R"([{"id":2,"type":"ItemStarted","data":{"item":7}}])", 2, "", false},
          {R"([{"id":3,"type":"ItemStarted","data":{"item":""}}])", 3, "", false},
          {R"([{"id":4,"type":"ItemStarted","data":{"item":"plain.txt"}},{"id":5,"type":"ItemFinished","data":{"item":null}}])",
           5, "plain.txt", true},
          {R"([{"id":6,"type":5,"data":{"item":"x"}},{"type":"ItemStarted","data":"x"}])", 6, "plain.txt", false}}},
        {"ids that skip some mean dropped events, which count as a change",
         {{R"([{"id":3,"type":"StateChanged"}])", 3, {}, false},
          {R"([{"id":6,"type":"FolderSummary"},{"id":4,"type":"StateChanged"}])", 6, {}, false},
          {R"([{"id":9,"type":"StateChanged"}])", 9, {}, true},
          {R"([{"id":2,"type":"StateChanged"},{"id":"11"}])", 9, {}, false},
          {R"([{"id":10,"type":"ItemStarted","data":{"item":"x/y.txt"}}])", 10, "y.txt", false},
          {R"([{"id":14,"type":"DownloadProgress","data":{"f":{"x/z.txt":{}}}}])", 14, "z.txt", true}}},
    };
    // In the gap case, the first batch (id 3 from since 0) is not a gap. The batch [6,4] after
    // since 3 is not a gap either, because its lowest id is 4 = 3+1. Id 9 after since 6 is a gap,
    // since 9 > 7, so it counts as a change. Id 14 after since 10 is a gap too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh cursor is made per case, so since starts at 0 and no file is current.
        EventCursor cursor;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.batch);
            // take is checked on every step, not just the last, because its result depends on the
            // cursor state the earlier steps left.
            EXPECT_EQ(cursor.take(Json::parse(step.batch)), step.changed);
            EXPECT_EQ(cursor.since, step.since);
            EXPECT_EQ(cursor.current_file(), step.current_file);
        }
    }
}

// Calling follow_generation with the generation the cursor already has keeps its since and current
// file. A different generation resets both, since a new engine numbers its events from the start
// again.
TEST(EngineEvents, NewEngineStartsOver) {
    EventCursor cursor;
    cursor.follow_generation(1);
    (void)cursor.take(Json::parse(R"([{"id":120,"type":"ItemStarted","data":{"item":"a.txt"}}])"));
    cursor.follow_generation(1);
    EXPECT_EQ(cursor.since, 120);
    EXPECT_EQ(cursor.current_file(), "a.txt");
    cursor.follow_generation(2);
    EXPECT_EQ(cursor.since, 0);
    EXPECT_EQ(cursor.current_file(), std::nullopt);
}

// The events seen by the page: "sync:changed", or the current file of a "sync:overview".
std::vector<std::string> page_events(platform::fake::FakePlatform& platform) {
    // Only the two event kinds the page reacts to are kept, in emission order. An overview is
    // reduced to its currentFile, and the payload of "sync:changed" is dumped whole (null in these
    // tests).
    std::vector<std::string> out;
    for (const auto& [event, payload] : platform.emitted()) {
        if (event == "sync:changed")
            out.push_back(fmt::format("changed {}", dump_compact(payload)));
        else if (event == "sync:overview")
            out.push_back(fmt::format("overview {}", dump_compact(payload["currentFile"])));
    }
    return out;
}

TEST(EngineEvents, StepsAgainstScriptedEngine) {
    ScriptedEngine engine;
    engine.app().manage(std::make_shared<monitor::SyncMonitor>(engine.clock().steady_now()));
    // The folder configuration is given a fixed answer; only the events endpoint below is scripted
    // poll by poll.
    engine.answer("GET", "/rest/config/folders", R"([{"id":"f1","path":"/p","devices":[]}])");
    std::vector<HttpResponse> script = {
        HttpResponse::json(
            R"([{"id":40,"type":"ItemStarted","data":{"item":"a/b/report.pdf"}},{"id":42,"type":"StateChanged"}])"),
        HttpResponse::json(R"([{"id":41,"type":"ItemFinished","data":{"item":"a/b/other.pdf"}}])"),
        HttpResponse::json("", 500),
        HttpResponse::json("[]"),
        HttpResponse::json(
            R"([{"id":43,"type":"ItemFinished","data":{"item":"a/b/report.pdf"}},{"id":44,"type":"ItemFinished","data":{"item":"x"}},{"id":45,"type":"LocalIndexUpdated"}])"),
        HttpResponse::json(R"({"not":"an array"})"),
    };
    std::size_t next = 0;
    // Each events request takes the next scripted answer. at() throws if the task polls more often
    // than the script allows.
    engine.server().on("GET", "/rest/events", [&](const HttpRequest&) { return script.at(next++); });

    // The task is stepped by hand here, one poll per step, with no thread and no waits.
    EventTask task(engine.app(), refresh_monitor(engine.app()));
    std::vector<bool> succeeded;
    // step returns false only for the 500 answer. The non-array answer still counts as a
    // successful poll.
    for (std::size_t i = 0; i < script.size(); ++i) succeeded.push_back(task.step());

    // Trace of the six polls. Poll 1 (ids 40, 42 from since 0) sets since to 42 and report.pdf as
    // current, with no change. Poll 2 carries id 41, which is below since, yet its ItemFinished
    // for another file still counts as a change. Poll 3 fails and shows a null overview, but the
    // cursor keeps report.pdf, which poll 4 shows again. Poll 5 finishes report.pdf and moves
    // since to 45.
    EXPECT_EQ(succeeded, (std::vector<bool>{true, true, false, true, true, true}));
    std::vector<std::string> sinces;
    for (const HttpRequest& request : engine.server().requests())
        if (request.path == "/rest/events") sinces.push_back(request.query.substr(0, request.query.find('&')));
    // The failed and empty polls leave since at 42. Only poll 5's ids move it to 45, which appears
    // in the sixth request.
    EXPECT_EQ(sinces, (std::vector<std::string>{"since=0", "since=42", "since=42", "since=42", "since=42", "since=45"}));
    EXPECT_EQ(page_events(engine.platform()), (std::vector<std::string>{
                                                  R"(overview "report.pdf")",
                                                  "changed null",
                                                  R"(overview "report.pdf")",
                                                  "overview null",  // the failed poll
                                                  R"(overview "report.pdf")",
                                                  "changed null",
                                                  "overview null",
                                                  "overview null",
                                              }));
}

// After a failed poll the task waits 2 s (on the application's clock) and polls again;
// after a successful one it polls again at once.
TEST(EngineEvents, PauseOnlyAfterAFailedPoll) {
    ScriptedEngine engine;
    engine.app().manage(std::make_shared<monitor::SyncMonitor>(engine.clock().steady_now()));
    // The counter is atomic because the handler runs on the task's thread while the test thread
    // reads it.
    std::atomic<int> polls{0};
    engine.server().on("GET", "/rest/events", [&](const HttpRequest&) {
        // Three failures, then three empty batches.
        return ++polls <= 3 ? HttpResponse::json("", 500) : HttpResponse::json("[]");
    });
    std::atomic<bool> stop{false};
    // The third argument keeps the task looping while it returns true. It stops after six polls or
    // once stop is set.
    std::thread task([&] { run_event_task(engine.app(), refresh_monitor(engine.app()), [&] { return !stop && polls.load() < 6; }); });

    for (int failed = 1; failed <= 3; ++failed) {
        // A real-time wait bounds each check, while the task's own pause runs on the fake clock
        // the test controls.
        ASSERT_TRUE(test::wait_until([&] { return polls.load() == failed; }, 10s));
        // Advancing before the task has started sleeping could be missed, so the test first waits
        // until one sleeper is parked on the clock.
        ASSERT_TRUE(engine.clock().wait_for_sleepers(1));
        engine.clock().advance(1999ms);
        // No new poll before the 2 s are up.
        EXPECT_FALSE(test::wait_until([&] { return polls.load() > failed; }, 100ms));
        // The last millisecond completes the 2 s and should release the next poll.
        engine.clock().advance(1ms);
    }
    // The successful polls follow one another without any wait.
    EXPECT_TRUE(test::wait_until([&] { return polls.load() == 6; }, 10s));
    stop = true;
    // Advancing by an hour wakes a task that may still be asleep, so join can return.
    engine.clock().advance(1h);
    task.join();
}

// While events flow, each poll begins no sooner than the spacing after the one before, so
// that a burst costs one poll and one refresh per interval; a poll that took longer than
// the spacing is followed at once, and so is the engine's empty time-out answer.
TEST(EngineEvents, BusyPollsAreSpaced) {
    ScriptedEngine engine;
    engine.app().manage(std::make_shared<monitor::SyncMonitor>(engine.clock().steady_now()));
    std::atomic<int> polls{0};
    engine.server().on("GET", "/rest/events", [&](const HttpRequest&) {
        // The poll number is taken inside the handler, so each answer knows which poll it serves.
        const int poll = ++polls;
        // The fourth poll takes longer than the spacing.
        if (poll == 4) engine.clock().advance(busy_poll_spacing + 100ms);
        if (poll >= 5) return HttpResponse::json("[]");
        // An answer that is not a list came at once all the same.
        if (poll == 3) return HttpResponse::json("null");
        // Doubled braces give literal JSON braces. Ids equal the poll number, so poll 4's id 4
        // after since 2 is also a gap, though its ItemFinished would count as a change anyway.
        return HttpResponse::json(fmt::format(R"([{{"id":{},"type":"ItemFinished","data":{{"item":"f{}"}}}}])", poll, poll));
    });
    std::atomic<bool> stop{false};
    std::thread task([&] { run_event_task(engine.app(), refresh_monitor(engine.app()), [&] { return !stop && polls.load() < 7; }); });

    for (int poll = 1; poll <= 3; ++poll) {
        ASSERT_TRUE(test::wait_until([&] { return polls.load() == poll; }, 10s));
        ASSERT_TRUE(engine.clock().wait_for_sleepers(1));
        // One millisecond short of the spacing, no poll may start yet.
        engine.clock().advance(busy_poll_spacing - 1ms);
        EXPECT_FALSE(test::wait_until([&] { return polls.load() > poll; }, 100ms)) << "poll " << poll;
        engine.clock().advance(1ms);
    }
    // The slow fourth poll, then the empty batches: no wait at all.
    EXPECT_TRUE(test::wait_until([&] { return polls.load() == 7; }, 10s));
    stop = true;
    engine.clock().advance(1h);
    task.join();

    // Every batch still reaches the page, each with its refresh.
    const std::vector<std::string> expected = {"changed null",  "overview null", "changed null",
                                               "overview null", "overview null", "changed null",
                                               "overview null", "overview null", "overview null",
                                               "overview null"};
    EXPECT_EQ(page_events(engine.platform()), expected);
}

// --- Two real engines ----------------------------------------------------------------------

void write_random(const fs::path& file, std::size_t size) {
    fs::create_directories(file.parent_path());
    // A fixed seed makes the content the same on every run. Each byte keeps the low 8 bits of a
    // 64-bit draw.
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // The parent directories are created first, because the stream would not create them.
    std::ofstream(file, std::ios::binary) << bytes;
}

bool emitted_overview_with(platform::fake::FakePlatform& platform, std::size_t from, const OrderedJson& current_file) {
    auto emitted = platform.emitted();
    // Only events from index from onward are looked at, so older overviews do not satisfy a later
    // check. Passing nullptr matches an overview whose current file is null.
    for (std::size_t i = from; i < emitted.size(); ++i)
        if (emitted[i].first == "sync:overview" && emitted[i].second["currentFile"] == current_file) return true;
    return false;
}

bool emitted_since(platform::fake::FakePlatform& platform, std::size_t from, const std::string& event) {
    auto emitted = platform.emitted();
    for (std::size_t i = from; i < emitted.size(); ++i)
        if (emitted[i].first == event) return true;
    return false;
}

// Steps the event task until the condition holds (bounded by wall time).
bool step_until(EventTask& task, const std::function<bool()>& condition, std::chrono::seconds limit = 90s) {
    // The limit is scaled by test::scaled and measured on the real steady clock, because the
    // engines run in real time.
    auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        // A failed step is followed by a 200 ms pause before the next try. A successful step loops
        // at once, since the poll itself waits on the engine.
        if (!task.step()) std::this_thread::sleep_for(200ms);
    }
    // The condition is checked once more after the deadline, so a success on the last step still
    // counts.
    return condition();
}

TEST(EngineEvents, SetupAndTransferWithRealEngines) {
    test::TestEngine local({.name = "local"});
    test::TestEngine server({.name = "server"});
    // Only the server engine is started directly. The local one is started by the
    // st_ensure_running command below.
    ASSERT_TRUE(server.start().ok());
    auto server_id = server.device_id();
    ASSERT_TRUE(server_id.ok()) << server_id.error();

    platform::fake::FakePlatform platform;
    App app(platform, Context{});
    app.manage(local.shared_manager());
    app.manage(std::make_shared<monitor::SyncMonitor>(app.clock().steady_now()));
    int spawned = 0;
    // The callback counts how often the event task would be spawned once the engine is ready.
    start_event_task_when_ready(local.manager(), [&] { ++spawned; });

    CommandTable table;
    commands::register_syncthing_commands(table);
    // Each command must be accepted by the table, answer within a scaled 90 s, and succeed; its
    // value is returned for checks.
    auto call = [&](const std::string& name, const Json& args) {
        auto reply = std::make_shared<platform::fake::ProbeReply>(platform);
        EXPECT_TRUE(table.dispatch(app, name, args, reply));
        EXPECT_TRUE(reply->wait(test::scaled(90s)));
        EXPECT_TRUE(reply->ok()) << name << ": " << reply->error();
        return reply->value();
    };

    // The page's setup sequence.
    const fs::path folder = local.data_dir() / "EMPRESES";
    EXPECT_EQ(call("st_ensure_running", Json::object()), OrderedJson());
    // The first successful start spawns the event task once.
    EXPECT_EQ(spawned, 1);
    const OrderedJson answered_id = call("st_my_id", Json::object());
    ASSERT_TRUE(answered_id.is_string());
    const std::string my_id = answered_id.get<std::string>();
    EXPECT_EQ(my_id, *local.device_id());
    call("st_set_device_name", {{"name", "Portàtil de prova"}});
    call("st_add_server_device",
         {{"deviceId", *server_id}, {"name", "Servidor"}, {"addresses", {server.listen_address()}}});
    fs::create_directories(folder);
    call("st_upsert_folder",
         {{"folderId", "empreses"}, {"label", "EMPRESES"}, {"path", folder.string()}, {"serverDeviceId", *server_id}});
    call("st_ensure_running", Json::object());
    // A second st_ensure_running on a running engine must not spawn another task.
    EXPECT_EQ(spawned, 1);

    auto entry = local.rest(Method::Get, "/rest/config/folders/empreses");
    ASSERT_TRUE(entry.ok()) << entry.error();
    std::vector<std::string> devices;
    for (const Json& device : (*entry)["devices"]) devices.push_back(device["deviceID"].get<std::string>());
    // The engine keeps a folder's devices in an order of its own.
    std::vector<std::string> expected_devices = {my_id, *server_id};
    std::sort(expected_devices.begin(), expected_devices.end());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, expected_devices);
    EXPECT_EQ((*entry)["fsWatcherDelayS"], 1);
    EXPECT_EQ((*entry)["type"], "sendreceive");
    EXPECT_EQ((*entry)["path"], folder.string());
    auto me = local.rest(Method::Get, "/rest/config/devices/" + my_id);
    ASSERT_TRUE(me.ok());
    EXPECT_EQ((*me)["name"], "Portàtil de prova");
    auto peer = local.rest(Method::Get, "/rest/config/devices/" + *server_id);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ((*peer)["addresses"], Json::array({server.listen_address()}));
    // The server device added by st_add_server_device is marked as an introducer.
    EXPECT_EQ((*peer)["introducer"], true);

    // The server's side, and a slow link so that the transfer can be watched.
    {
        // The server must know the local device and share the same folder id, or no files would
        // flow.
        Json device = {{"deviceID", my_id},
                       {"name", "local"},
                       {"addresses", Json::array({local.listen_address()})}};
        ASSERT_TRUE(server.rest(Method::Put, "/rest/config/devices/" + my_id, device).ok());
        fs::create_directories(server.data_dir() / "EMPRESES");
        Json shared = {{"id", "empreses"},
                       {"label", "EMPRESES"},
                       {"path", (server.data_dir() / "EMPRESES").string()},
                       {"type", "sendreceive"},
                       {"fsWatcherDelayS", 1},
                       {"devices", Json::array({Json{{"deviceID", *server_id}}, Json{{"deviceID", my_id}}})}};
        ASSERT_TRUE(server.rest(Method::Put, "/rest/config/folders/empreses", shared).ok());
        // limitBandwidthInLan makes the receive limit apply even on loopback. A 1 s progress
        // interval gives DownloadProgress events while the file is still arriving.
        Json slow = {{"maxRecvKbps", 128}, {"limitBandwidthInLan", true}, {"progressUpdateIntervalS", 1}};
        ASSERT_TRUE(local.rest(Method::Patch, "/rest/config/options", slow).ok());
    }
    // The connection check is retried every 250 ms for up to 60 s.
    EXPECT_TRUE(test::wait_until([&] { return call("st_is_connected_to", {{"deviceId", *server_id}}) == true; }, 60s,
                                 250ms));
    // A 7-character prefix of the device id is not taken as connected.
    EXPECT_EQ(call("st_is_connected_to", {{"deviceId", server_id->substr(0, 7)}}), false);

    // This task is stepped by hand; the spawn callback above only counted.
    EventTask task(app, refresh_monitor(app));
    // Events already emitted during setup are skipped by the checks below.
    const std::size_t before = platform.emitted().size();
    const fs::path arrived = folder / "client a" / "report.bin";
    write_random(server.data_dir() / "EMPRESES" / "client a" / "report.bin", 1 << 20);
    // The scan makes the server see the new file without waiting for its watcher.
    ASSERT_TRUE(server.rest(Method::Post, "/rest/db/scan?folder=empreses").ok());

    EXPECT_TRUE(step_until(task, [&] { return emitted_overview_with(platform, before, "report.bin"); }))
        << "no overview named the file while it was transferred";
    // The file was named as current before it appeared locally, which holds only because the
    // throttle slows the transfer.
    EXPECT_FALSE(fs::exists(arrived)) << "the transfer was not throttled";
    const std::size_t during = platform.emitted().size();
    // The arrival counts only with the full size, an empty current item, a change event and a null
    // overview, all seen after the mark.
    EXPECT_TRUE(step_until(task, [&] {
        std::error_code ec;
        return fs::file_size(arrived, ec) == (1u << 20) && !task.cursor().current_item &&
               emitted_since(platform, during, "sync:changed") && emitted_overview_with(platform, during, nullptr);
    })) << "the file did not arrive with its events";
    EXPECT_TRUE(step_until(task, [&] {
        auto last = app.state<monitor::SyncMonitor>()->snapshot();
        return last.state == monitor::SyncState::UpToDate && last.folder_path == folder.string();
    }));

    // A new engine process numbers its events from 1 again: the task starts over and
    // still sees what the new engine reports.
    const std::uint64_t generation = local.manager().generation();
    // since must be above 0 here, so that a reset to a new engine's numbering can be told apart.
    ASSERT_GT(task.cursor().since, 0);
    local.kill_engine();
    // Stepping continues until the manager reports a higher generation after the kill.
    EXPECT_TRUE(step_until(task, [&] { return local.manager().generation() > generation; }));
    const std::size_t after_restart = platform.emitted().size();
    write_random(server.data_dir() / "EMPRESES" / "second.bin", 4096);
    ASSERT_TRUE(server.rest(Method::Post, "/rest/db/scan?folder=empreses").ok());
    EXPECT_TRUE(step_until(task, [&] {
        std::error_code ec;
        // The second file must arrive and raise a change, which shows the task follows the new
        // engine's numbering.
        return fs::file_size(folder / "second.bin", ec) == 4096u && emitted_since(platform, after_restart, "sync:changed");
    }));
    // The cursor must have taken on the manager's current generation.
    EXPECT_EQ(task.cursor().generation, local.manager().generation());
}

}  // namespace
}  // namespace korvanel::syncthing
