// The sync monitor: the overview computed from a scripted engine (every state, the
// requests each case makes, defaults for odd answers), the synced-folder lookup and its
// retries, the tray texts and when they are rewritten, and pause/resume, also against a
// real engine.

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "commands/syncthing.h"
#include "common/engine_fixture.h"
#include "common/scripted_engine.h"
#include "common/started_app.h"
#include "core/dispatcher.h"
#include "monitor/monitor.h"
#include "syncthing/config.h"

namespace korvanel::monitor {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeMenuItem;
using test::HttpRequest;
using test::HttpResponse;
using test::ScriptedEngine;

// The wall time of the scripted clock when it is created; each Compute case expects checked_at to
// be this plus how far the clock was moved.
constexpr std::uint64_t clock_epoch_ms = 1'800'000'000'000;

// The answers of a scripted engine, each with its status; the defaults describe a
// connected folder with nothing to do.
struct Script {
    // ME matches myID below, so SRV is taken as the server device, and its id appears in the
    // connection and completion queries.
    std::string folders =
        R"([{"id":"f1","path":"/data/EMPRESES","paused":false,"devices":[{"deviceID":"ME"},{"deviceID":"SRV"}]}])";
    int folders_code = 200;
    std::string status = R"({"myID":"ME"})";
    int status_code = 200;
    std::string db_status = R"({"needTotalItems":0,"needFiles":0,"state":"idle"})";
    int db_status_code = 200;
    std::string connections = R"({"connections":{"SRV":{"connected":true}}})";
    int connections_code = 200;
    std::string completion = R"({"needItems":0})";
    int completion_code = 200;
    std::string errors = R"({"folder":"f1","errors":null})";
    int errors_code = 200;

    // Answers are set by method and path only; the requests that compute sends carry queries, and
    // these answers still apply to them.
    void install(ScriptedEngine& engine) const {
        engine.answer("GET", "/rest/config/folders", folders, folders_code);
        engine.answer("GET", "/rest/system/status", status, status_code);
        engine.answer("GET", "/rest/db/status", db_status, db_status_code);
        engine.answer("GET", "/rest/system/connections", connections, connections_code);
        engine.answer("GET", "/rest/db/completion", completion, completion_code);
        engine.answer("GET", "/rest/folder/errors", errors, errors_code);
    }
};

// A scripted engine with a monitor registered (created at the clock's current time) and
// the tray that set-up would make.
struct MonitoredEngine {
    // The monitor is created at the clock's current time, which the connecting-to-offline
    // threshold counts from. Both tray items start with set-up's texts and disabled, and the
    // "main" tray gives update_tray a tooltip to write.
    explicit MonitoredEngine(ScriptedEngine::Port port = ScriptedEngine::Port::Recorded) : engine(port) {
        monitor = std::make_shared<SyncMonitor>(engine.clock().steady_now());
        engine.app().manage(monitor);
        status = std::make_shared<FakeMenuItem>("status", "Iniciant…", false, std::nullopt);
        toggle = std::make_shared<FakeMenuItem>("toggle_pause", "Posa en pausa", false, std::nullopt);
        monitor->set_tray_status_item(status);
        monitor->set_tray_toggle_item(toggle);
        platform::TraySpec spec;
        spec.id = "main";
        spec.tooltip = "Korvanel Sync";
        (void)engine.platform().create_tray(std::move(spec));
    }

    std::string tooltip() { return engine.platform().fake_tray("main")->tooltip(); }
    // The payloads of every sync:overview event so far, in the order they were emitted.
    std::vector<OrderedJson> overviews() {
        std::vector<OrderedJson> out;
        for (const auto& [event, payload] : engine.platform().emitted())
            if (event == "sync:overview") out.push_back(payload);
        return out;
    }

    ScriptedEngine engine;
    std::shared_ptr<SyncMonitor> monitor;
    std::shared_ptr<FakeMenuItem> status;
    std::shared_ptr<FakeMenuItem> toggle;
};

// checkedAt depends on the clock, so it is compared apart. OrderedJson keeps key order, which
// makes the text comparison stable.
std::string without_checked_at(OrderedJson overview) {
    overview.erase("checkedAt");
    return dump_compact(overview);
}

// Each case changes the default script, moves the clock on, and computes with "report.pdf" as the
// current file. The request list shows where compute stops: a failing folder list, system status,
// folder status or connections ends it at that request.
TEST(SyncMonitor, Compute) {
    struct Case {
        const char* what;
        std::function<void(Script&)> change;
        // How far the clock moves between creating the monitor and computing.
        std::chrono::milliseconds since_creation;
        std::optional<std::string> overview;  // without checkedAt; none: compute fails
        std::vector<std::string> requests;
    };
    const std::vector<std::string> all = {"GET /rest/config/folders",
                                          "GET /rest/system/status",
                                          "GET /rest/db/status?folder=f1",
                                          "GET /rest/system/connections",
                                          "GET /rest/db/completion?folder=f1&device=SRV",
                                          "GET /rest/folder/errors?folder=f1"};
    // The first n requests in order, for cases that end early.
    auto first = [&](std::size_t n) { return std::vector<std::string>(all.begin(), all.begin() + n); };
    const Case cases[] = {
        {"folders failing", [](Script& s) { s.folders_code = 500; }, 0ms, {}, first(1)},
        {"folders not JSON", [](Script& s) { s.folders = "<html>"; }, 0ms, {}, first(1)},
        {"system status failing", [](Script& s) { s.status_code = 503; }, 0ms, {}, first(2)},
        {"folder status failing", [](Script& s) { s.db_status_code = 404; }, 0ms, {}, first(3)},
        {"connections failing", [](Script& s) { s.connections_code = 500; }, 0ms, {}, first(4)},
        {"no folder",
         [](Script& s) { s.folders = "[]"; },
         0ms,
         R"({"state":"notSetUp","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,"folderPath":null,"folderId":null})",
         first(1)},
        {"folder list not an array",
         [](Script& s) { s.folders = R"({"id":"f1"})"; },
         0ms,
         R"({"state":"notSetUp","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,"folderPath":null,"folderId":null})",
         first(1)},
        {"up to date",
         [](Script&) {},
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"paused first, even unconnected and with problems",
         [](Script& s) {
             // Paused outranks every other state: no connection, one error and 3 items to download
             // still give paused, with the counts still reported.
             s.folders = R"([{"id":"f1","path":"/p","paused":true,"devices":[{"deviceID":"ME"},{"deviceID":"SRV"}]}])";
             s.connections = R"({"connections":{}})";
             s.errors = R"({"errors":[{"path":"a","error":"x"}]})";
             s.db_status = R"({"needTotalItems":3})";
         },
         60s,
         R"({"state":"paused","toDownload":3,"toUpload":0,"problems":1,"currentFile":"report.pdf","folderPath":"/p","folderId":"f1"})",
         all},
        {"paused folder answering 404 to completion and errors",
         [](Script& s) {
             // For a paused folder, a 404 from completion and from errors counts as 0 and does not
             // fail compute.
             s.folders = R"([{"id":"f1","path":"/p","paused":true,"devices":[{"deviceID":"ME"},{"deviceID":"SRV"}]}])";
             s.db_status = R"({"needTotalItems":0,"globalBytes":0,"state":"paused"})";
             s.completion_code = 404;
             s.errors_code = 404;
         },
         0ms,
         R"({"state":"paused","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/p","folderId":"f1"})",
         all},
        {"not connected, just under 10 s",
         [](Script& s) { s.connections = R"({"connections":{"SRV":{"connected":false}}})"; },
         9999ms,
         R"({"state":"connecting","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"not connected from 10 s",
         [](Script& s) {
             // At exactly 10 s the state is offline, while 9999 ms in the case before is still
             // connecting. Offline is also chosen over the one listed problem.
             s.connections = R"({"connections":{"SRV":{"connected":false}}})";
             s.errors = R"({"errors":[{"path":"a","error":"x"}]})";
         },
         10s,
         R"({"state":"offline","toDownload":0,"toUpload":0,"problems":1,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"no server device: no connection or completion request",
         [](Script& s) {
             // No device apart from ME has a textual id, so there is no server: the connection and
             // completion requests are skipped, and the state is connecting even with 2 to
             // download.
             s.folders = R"([{"id":"f1","path":"/p","devices":[{"deviceID":"ME"},{"name":"x"}]}])";
             s.db_status = R"({"needTotalItems":2})";
         },
         0ms,
         R"({"state":"connecting","toDownload":2,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/p","folderId":"f1"})",
         {all[0], all[1], all[2], all[5]}},
        {"no myID: the first textual device is the server",
         [](Script& s) {
             // The status has myId, not myID, so ME is unknown. Device 5 and the empty id are
             // skipped, and SRV, the first non-empty textual id, is taken as the server.
             s.status = R"({"myId":"ME"})";
             s.folders = R"([{"id":"f1","path":"/p","devices":[{"deviceID":5},{"deviceID":""},{"deviceID":"SRV"}]}])";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/p","folderId":"f1"})",
         all},
        {"problems, downloads still counted",
         [](Script& s) {
             // Three listed errors give problems 3, and the state is problems rather than syncing,
             // although 4 items still count as to download.
             s.errors = R"({"errors":[{"path":"a","error":"x"},{"path":"b","error":"y"},{"path":"c","error":"z"}]})";
             s.db_status = R"({"needTotalItems":4})";
         },
         0ms,
         R"({"state":"problems","toDownload":4,"toUpload":0,"problems":3,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"folder stopped by the engine counts as a problem",
         [](Script& s) { s.db_status = R"({"needTotalItems":0,"state":"error"})"; },
         0ms,
         R"({"state":"problems","toDownload":0,"toUpload":0,"problems":1,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"stopped folder with listed errors keeps their count",
         [](Script& s) {
             // An engine state of error with listed errors counts the list (2), not one more for
             // the stopped folder.
             s.db_status = R"({"state":"error"})";
             s.errors = R"({"errors":[{"path":"a","error":"x"},{"path":"b","error":"y"}]})";
         },
         0ms,
         R"({"state":"problems","toDownload":0,"toUpload":0,"problems":2,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"syncing: items to download",
         [](Script& s) { s.db_status = R"({"needTotalItems":2,"needFiles":9})"; },
         0ms,
         R"({"state":"syncing","toDownload":2,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"syncing: items to upload",
         [](Script& s) { s.completion = R"({"needItems":7})"; },
         0ms,
         R"({"state":"syncing","toDownload":0,"toUpload":7,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"needFiles only when needTotalItems is absent",
         [](Script& s) { s.db_status = R"({"needFiles":5})"; },
         0ms,
         R"({"state":"syncing","toDownload":5,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"defaults for null, negative, fractional and textual fields",
         [](Script& s) {
             // A numeric id and a null path become empty strings, and the string "true" does not
             // pause the folder. needTotalItems is present though null, so needFiles is not used.
             // Negative needItems counts 0, errors given as an object count 0, and only the first
             // folder is read.
             s.folders = R"([{"id":7,"path":null,"paused":"true","devices":[{"deviceID":"ME"},{"deviceID":"SRV"}]},{"id":"f2"}])";
             s.db_status = R"({"needTotalItems":null,"needFiles":5})";
             s.completion = R"({"needItems":-3})";
             s.errors = R"({"errors":{"a":"b"}})";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"","folderId":""})",
         {all[0], all[1], "GET /rest/db/status?folder=", all[3], "GET /rest/db/completion?folder=&device=SRV",
          "GET /rest/folder/errors?folder="}},
        {"fractional counts",
         [](Script& s) {
             // A fractional count and a count given as a string are both read as 0, so the folder
             // is up to date.
             s.db_status = R"({"needTotalItems":1.5})";
             s.completion = R"({"needItems":"4"})";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"only the first folder",
         [](Script& s) {
             // The first folder's only device is SRV, so it becomes the server. The paused second
             // folder has no effect.
             s.folders =
                 R"([{"id":"first","path":"/a","devices":[{"deviceID":"SRV"}]},{"id":"second","path":"/b","paused":true,"devices":[{"deviceID":"OTHER"}]}])";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/a","folderId":"first"})",
         {all[0], all[1], "GET /rest/db/status?folder=first", all[3], "GET /rest/db/completion?folder=first&device=SRV",
          "GET /rest/folder/errors?folder=first"}},
        {"completion and errors failing count 0",
         [](Script& s) {
             // A 500 from completion and a body that is not JSON from errors both count as 0 and
             // do not fail compute.
             s.completion_code = 500;
             s.errors = "not json";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/data/EMPRESES","folderId":"f1"})",
         all},
        {"engine ids are encoded in queries",
         [](Script& s) {
             // Space, & and / in ids are percent-encoded in the queries, while the connections
             // answer is matched by the raw id S/V.
             s.folders = R"([{"id":"a b&c","path":"/p","devices":[{"deviceID":"ME"},{"deviceID":"S/V"}]}])";
             s.connections = R"({"connections":{"S/V":{"connected":true}}})";
         },
         0ms,
         R"({"state":"upToDate","toDownload":0,"toUpload":0,"problems":0,"currentFile":"report.pdf","folderPath":"/p","folderId":"a b&c"})",
         {all[0], all[1], "GET /rest/db/status?folder=a%20b%26c", all[3],
          "GET /rest/db/completion?folder=a%20b%26c&device=S%2FV", "GET /rest/folder/errors?folder=a%20b%26c"}},
    };
    // Each case gets a fresh engine and monitor, so the request log and the clock start clean.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredEngine m;
        Script script;
        c.change(script);
        script.install(m.engine);
        m.engine.clock().advance(c.since_creation);
        auto overview = compute(m.engine.app(), *m.monitor, "report.pdf");
        EXPECT_EQ(m.engine.lines(), c.requests);
        if (!c.overview) {
            EXPECT_FALSE(overview.ok());
            continue;
        }
        ASSERT_TRUE(overview.ok()) << overview.error();
        EXPECT_EQ(without_checked_at(overview->to_json()), *c.overview);
        // For example, the 10 s case expects clock_epoch_ms + 10000.
        EXPECT_EQ(overview->checked_at,
                  clock_epoch_ms + static_cast<std::uint64_t>(c.since_creation.count()));
    }
}

// With the port unknown, compute fails without sending a request. refresh still emits a starting
// overview stamped with the clock's current time, but the tray keeps set-up's texts because the
// state is unchanged.
TEST(SyncMonitor, NeverStartedStaysStartingWithoutRequests) {
    MonitoredEngine m(ScriptedEngine::Port::Unknown);
    auto overview = compute(m.engine.app(), *m.monitor, std::nullopt);
    ASSERT_FALSE(overview.ok());
    EXPECT_EQ(overview.error(), "syncthing unreachable: not started");

    refresh(m.engine.app(), "x.pdf");
    EXPECT_EQ(m.engine.server().request_count(), 0u);
    ASSERT_EQ(m.overviews().size(), 1u);
    EXPECT_EQ(dump_compact(m.overviews()[0]),
              R"({"state":"starting","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,"folderPath":null,"folderId":null,"checkedAt":1800000000000})");
    // The same state as set-up gave the tray: nothing rewritten.
    EXPECT_EQ(m.tooltip(), "Korvanel Sync");
    EXPECT_EQ(m.status->text(), "Iniciant…");
    EXPECT_FALSE(m.toggle->enabled());
}

// Before any refresh, the command answers the monitor's initial overview, starting with checkedAt
// 0, and emits nothing. On an App with no monitor managed, it answers the state-not-managed error.
TEST(SyncMonitor, InitialOverviewAndCommand) {
    MonitoredEngine m;
    CommandTable table;
    register_commands(table);
    EXPECT_EQ(table.runs("sync_overview"), Runs::Call);
    auto reply = m.engine.call(table, "sync_overview", Json::object());
    EXPECT_EQ(dump_compact(reply->value()),
              R"({"state":"starting","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,"folderPath":null,"folderId":null,"checkedAt":0})");
    EXPECT_TRUE(m.engine.platform().emitted().empty());

    platform::fake::FakePlatform platform;
    App app(platform, Context{});
    auto missing = std::make_shared<platform::fake::ProbeReply>(platform);
    table.dispatch(app, "sync_overview", Json::object(), missing);
    EXPECT_EQ(missing->error(), state_not_managed_text("sync_overview", "monitor"));
}

// Before the engine first runs nothing refreshes the monitor: the page's pause command
// waits 15 s for the folder, fails, and leaves the overview and the tray as set-up made
// them.
TEST(SyncMonitor, IdleUntilTheEngineFirstRuns) {
    // The whole app is started with no engine running; the pause command's folder lookup is the
    // only task moving the clock here.
    test::StartedApp started;
    ASSERT_TRUE(started.ready());
    auto reply = started.fake().invoke("sync_toggle_pause");
    // Other tasks sleep on the same clock for longer, so time moves in the lookup's own
    // steps, each once the lookup sleeps, until it answers.
    auto waited = test::step_clock_until(started.clock(), 250ms, [&] { return reply->answered(); });
    ASSERT_TRUE(waited);
    // The total clock time moved, 15 s, which is 60 steps of 250 ms: the lookup's deadline.
    EXPECT_EQ(*waited, 15s);
    EXPECT_EQ(reply->error(), "syncthing unreachable: not started");

    auto overview = started.fake().invoke("sync_overview");
    ASSERT_TRUE(overview->wait());
    EXPECT_EQ(dump_compact(overview->value()),
              R"({"state":"starting","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,"folderPath":null,"folderId":null,"checkedAt":0})");
    // The failed lookup led to no refresh, so no overview was emitted at all.
    for (const auto& [event, payload] : started.fake().emitted()) EXPECT_NE(event, "sync:overview");
    auto tray = started.fake().fake_tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip(), "Korvanel Sync");
    const auto& menu = tray->spec().menu;
    // Six menu entries: index 0 is the status line and index 3 the pause toggle, still disabled as
    // set-up made it.
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0].item->text(), "Iniciant…");
    EXPECT_EQ(menu[3].item->text(), "Posa en pausa");
    EXPECT_FALSE(menu[3].item->enabled());
}

// One problem takes the singular form and any other count the plural, with the number written in
// full, as in 1234.
TEST(SyncMonitor, TrayTexts) {
    struct Case {
        SyncState state;
        std::uint64_t problems;
        const char* status;
        const char* pause;
        bool enabled;
    };
    const Case cases[] = {
        {SyncState::NotSetUp, 0, "Pendent de configurar", "Posa en pausa", false},
        {SyncState::Starting, 0, "Iniciant…", "Posa en pausa", false},
        {SyncState::Paused, 0, "En pausa", "Reprèn la sincronització", true},
        {SyncState::Connecting, 0, "Connectant…", "Posa en pausa", true},
        {SyncState::Offline, 0, "Sense connexió", "Posa en pausa", true},
        {SyncState::Problems, 1, "1 fitxer amb problemes", "Posa en pausa", true},
        {SyncState::Problems, 2, "2 fitxers amb problemes", "Posa en pausa", true},
        {SyncState::Problems, 1234, "1234 fitxers amb problemes", "Posa en pausa", true},
        {SyncState::Syncing, 0, "Sincronitzant", "Posa en pausa", true},
        {SyncState::UpToDate, 0, "Tot al dia", "Posa en pausa", true},
    };
    MonitoredEngine m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Overview overview;
        overview.state = c.state;
        overview.problems = c.problems;
        // The toggle is set to the opposite of the expected value, so a match afterwards proves
        // update_tray wrote it.
        m.toggle->set_enabled(!c.enabled);
        update_tray(m.engine.app(), *m.monitor, overview);
        EXPECT_EQ(m.status->text(), c.status);
        EXPECT_EQ(m.tooltip(), std::string("Korvanel Sync · ") + c.status);
        EXPECT_EQ(m.toggle->text(), c.pause);
        EXPECT_EQ(m.toggle->enabled(), c.enabled);
        // The status line's enabled state is set-up's alone.
        EXPECT_FALSE(m.status->enabled());
    }

    // Missing tray and items are skipped.
    ScriptedEngine bare;
    // This engine has no tray and the monitor has no items; the check is that update_tray returns
    // without anything to write.
    auto monitor = std::make_shared<SyncMonitor>(bare.clock().steady_now());
    update_tray(bare.app(), *monitor, Overview{});
}

// The tray follows the state, the items to download and the problems, and nothing else;
// the page gets every overview.
TEST(SyncMonitor, TrayRewrittenOnlyOnVisibleChange) {
    // Each step copies the base script, applies its change and refreshes once. It marks the status
    // and tooltip as "untouched" first and returns whether the status text was written. Every
    // refresh must emit exactly one overview, whether the tray changes or not.
    MonitoredEngine m;
    Script script;
    auto step = [&](const char* what, std::function<void(Script&)> change) {
        SCOPED_TRACE(what);
        Script s = script;
        change(s);
        s.install(m.engine);
        // Marks that show whether this refresh wrote the tray.
        m.status->set_text("untouched");
        m.engine.platform().fake_tray("main")->set_tooltip("untouched");
        std::size_t emitted = m.overviews().size();
        refresh(m.engine.app(), std::nullopt);
        EXPECT_EQ(m.overviews().size(), emitted + 1);
        return m.status->text() != "untouched";
    };

    // A failing folder list gives starting, which is the state set-up wrote, so nothing is
    // rewritten.
    EXPECT_FALSE(step("starting again", [](Script& s) { s.folders_code = 500; }));
    EXPECT_TRUE(step("up to date", [](Script&) {}));
    EXPECT_EQ(m.status->text(), "Tot al dia");
    EXPECT_EQ(m.tooltip(), "Korvanel Sync · Tot al dia");
    EXPECT_TRUE(m.toggle->enabled());
    EXPECT_FALSE(step("identical", [](Script&) {}));
    EXPECT_TRUE(step("syncing", [](Script& s) {
        s.db_status = R"({"needTotalItems":2})";
        s.completion = R"({"needItems":1})";
    }));
    // Only the upload count changes: the tray is left alone, but the emitted overview and the
    // snapshot both carry 5.
    EXPECT_FALSE(step("items to upload alone", [](Script& s) {
        s.db_status = R"({"needTotalItems":2})";
        s.completion = R"({"needItems":5})";
    }));
    EXPECT_EQ(m.overviews().back()["toUpload"], 5);
    EXPECT_EQ(m.monitor->snapshot().to_upload, 5u);
    // The download count goes from 2 to 3 and the tray is rewritten, although the state stays
    // syncing.
    EXPECT_TRUE(step("items to download alone", [](Script& s) {
        s.db_status = R"({"needTotalItems":3})";
        s.completion = R"({"needItems":5})";
    }));
    EXPECT_EQ(m.status->text(), "Sincronitzant");
    EXPECT_TRUE(step("problems", [](Script& s) { s.errors = R"({"errors":[{"path":"a"}]})"; }));
    EXPECT_EQ(m.status->text(), "1 fitxer amb problemes");
    EXPECT_TRUE(step("more problems", [](Script& s) { s.errors = R"({"errors":[{"path":"a"},{"path":"b"}]})"; }));
    EXPECT_EQ(m.status->text(), "2 fitxers amb problemes");
    // Going back to starting differs from what was last written, so the status returns to set-up's
    // text and the toggle is disabled again.
    EXPECT_TRUE(step("engine gone", [](Script& s) { s.folders_code = 500; }));
    EXPECT_EQ(m.status->text(), "Iniciant…");
    EXPECT_FALSE(m.toggle->enabled());
}

// A status item whose first text change waits until the test lets it go, so that a
// second refresh can run while the first is writing the tray.
class GatedItem final : public platform::MenuItem {
public:
    const std::string& id() const override { return m_id; }
    std::string text() const override {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    bool enabled() const override { return false; }
    void set_enabled(bool) override {}
    // Only the first call blocks. It sets m_held for wait_held, then waits with the mutex released
    // until release(); later calls write at once.
    void set_text(std::string text) override {
        std::unique_lock lock(m_mutex);
        if (m_writes++ == 0) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        }
        m_text = std::move(text);
    }
    // False if the first write does not arrive within 10 s.
    bool wait_held() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::string m_id = "status";
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text = "Iniciant…";
    int m_writes = 0;
    bool m_held = false;
    bool m_released = false;
};

// The first refresh computes up to date and is held while writing the tray; the second computes
// paused and finishes. Once released, the older result must not replace the newer one in the
// snapshot or the tray.
TEST(SyncMonitor, OverlappingRefreshesLeaveTheLatestOverview) {
    MonitoredEngine m;
    auto gated = std::make_shared<GatedItem>();
    m.monitor->set_tray_status_item(gated);
    Script script;
    script.install(m.engine);
    // The first refresh sees the folder running, every later one sees it paused.
    std::atomic<int> folder_reads{0};
    m.engine.server().on("GET", "/rest/config/folders", [&](const HttpRequest&) {
        // The first read returns false; every later read returns true. fmt writes the bool as a
        // JSON literal.
        bool paused = folder_reads++ > 0;
        return HttpResponse::json(fmt::format(
            R"([{{"id":"f1","path":"/p","paused":{},"devices":[{{"deviceID":"ME"}},{{"deviceID":"SRV"}}]}}])", paused));
    });

    std::thread first([&] { refresh(m.engine.app(), std::nullopt); });
    ASSERT_TRUE(gated->wait_held());
    std::thread second([&] { refresh(m.engine.app(), std::nullopt); });
    // Give the second refresh every chance to finish its requests and reach the tray
    // before the first one goes on.
    ASSERT_TRUE(m.engine.server().wait_for_requests(12));
    std::this_thread::sleep_for(50ms);
    gated->release();
    first.join();
    second.join();

    EXPECT_EQ(m.monitor->snapshot().state, SyncState::Paused);
    EXPECT_EQ(gated->text(), "En pausa");
    EXPECT_EQ(m.tooltip(), "Korvanel Sync · En pausa");
    EXPECT_EQ(m.toggle->text(), "Reprèn la sincronització");
    ASSERT_EQ(m.overviews().size(), 2u);
    EXPECT_EQ(m.overviews().back()["state"], "paused");
}

// The folder lookup on a thread of its own, with the clock moved on in the lookup's own
// steps: each step waits until the lookup has either answered or gone to sleep on the
// clock, so no step is taken while it is busy and none is missed while a busy machine
// keeps it from reaching its wait. However the test ends, the thread is brought to its
// answer (time moved past every deadline) and joined before the engine goes.
class BackgroundLookup {
public:
    // The thread starts in the constructor and runs the lookup at once. m_done is set only after
    // the result is stored, so result() can be read once done() is true.
    explicit BackgroundLookup(ScriptedEngine& engine)
        : m_engine(engine), m_thread([this] {
              m_result.emplace(folder_info_ready(m_engine.app()));
              m_done = true;
          }) {}
    // The lookup may be asleep on the scripted clock, so time is moved an hour at a time until it
    // answers; only then is the thread joined.
    ~BackgroundLookup() {
        while (!m_done) {
            m_engine.clock().advance(1h);
            std::this_thread::sleep_for(1ms);
        }
        m_thread.join();
    }

    // Waits until the lookup answers (false) or sleeps, then moves the clock on by
    // `step` (true). A lookup that does neither within a (generous) real-time bound is a
    // failure of its own.
    bool step(std::chrono::milliseconds step) {
        // sleepers() counts threads waiting on the scripted clock; a 1 ms poll over real time
        // waits for either the answer or a sleep.
        bool settled = test::wait_until([&] { return m_done.load() || m_engine.clock().sleepers() > 0; }, 10s, 1ms);
        EXPECT_TRUE(settled) << "the lookup neither answered nor went to sleep";
        // Returns false both when the lookup has answered and when the wait timed out; the timeout
        // is reported by the EXPECT above.
        if (!settled || m_done) return false;
        m_engine.clock().advance(step);
        return true;
    }
    // The steps of 250 ms until the lookup answers.
    int steps_to_answer() {
        int steps = 0;
        while (step(250ms)) ++steps;
        return steps;
    }

    bool done() const { return m_done; }
    // Once `done`.
    const Result<std::optional<FolderInfo>>& result() const { return *m_result; }

private:
    ScriptedEngine& m_engine;
    std::optional<Result<std::optional<FolderInfo>>> m_result;
    std::atomic<bool> m_done{false};
    // Declared last, so the thread starts only after the engine reference, the result slot and the
    // flag are initialised.
    std::thread m_thread;
};

// In the first block, 60 steps of 250 ms make the 15 s deadline, and there are 61 requests: one
// before any step and one after each. The first attempt's 300 ms delay is real time, not clock
// time, and step waits for it instead of moving the clock past it.
TEST(SyncMonitor, FolderLookupRetriesWhileUnreachable) {
    {
        // The engine drops every connection: one attempt every 250 ms for 15 s. The first
        // attempt comes back late, as on a busy machine; the steps follow the lookup all
        // the same.
        MonitoredEngine m;
        std::atomic<int> attempts{0};
        m.engine.server().on("GET", "/rest/config/folders", [&](const HttpRequest&) {
            HttpResponse r;
            r.drop = true;
            if (attempts++ == 0) r.delay = 300ms;
            return r;
        });
        auto start = m.engine.clock().steady_now();
        BackgroundLookup lookup(m.engine);
        EXPECT_EQ(lookup.steps_to_answer(), 60);
        ASSERT_TRUE(lookup.done());
        EXPECT_EQ(m.engine.server().request_count(), 61u);
        EXPECT_EQ(m.engine.clock().steady_now() - start, 15s);
        ASSERT_FALSE(lookup.result().ok());
        // rfind from position 0 is a prefix test.
        EXPECT_EQ(lookup.result().error().rfind("syncthing unreachable: ", 0), 0u) << lookup.result().error();
    }
    {
        // Reachable after a few attempts: the folder, with no further wait.
        MonitoredEngine m;
        Script().install(m.engine);
        std::atomic<int> drops{3};
        m.engine.server().on("GET", "/rest/config/folders", [&](const HttpRequest&) {
            HttpResponse r = HttpResponse::json(Script().folders);
            // drops-- > 0 drops the first three answers and lets the fourth through, so the folder
            // comes after 3 steps.
            r.drop = drops-- > 0;
            return r;
        });
        BackgroundLookup lookup(m.engine);
        EXPECT_EQ(lookup.steps_to_answer(), 3);
        ASSERT_TRUE(lookup.done());
        const auto& result = lookup.result();
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result.value().has_value());
        EXPECT_EQ(result.value()->id, "f1");
        EXPECT_EQ(result.value()->path, "/data/EMPRESES");
        // SRV because ME matches myID in the default script.
        EXPECT_EQ(result.value()->server_device, "SRV");
        EXPECT_FALSE(result.value()->paused);
    }
    {
        // Any other failure is answered at once.
        MonitoredEngine m;
        Script script;
        script.folders_code = 500;
        script.install(m.engine);
        // A 500 is not an unreachable engine, so the lookup answers at once and never sleeps on
        // the clock.
        auto result = folder_info_ready(m.engine.app());
        EXPECT_EQ(result.error(), "syncthing returned 500 Internal Server Error");
        EXPECT_EQ(m.engine.clock().sleepers(), 0u);
    }
    {
        // Never started: no request at all, retried until the deadline.
        MonitoredEngine m(ScriptedEngine::Port::Unknown);
        BackgroundLookup lookup(m.engine);
        // With no port there is no request. A single 15 s step reaches the deadline, and the next
        // step finds the lookup answered.
        ASSERT_TRUE(lookup.step(15s));
        EXPECT_FALSE(lookup.step(250ms));
        ASSERT_TRUE(lookup.done());
        EXPECT_EQ(lookup.result().error(), "syncthing unreachable: not started");
        EXPECT_EQ(m.engine.server().request_count(), 0u);
    }
}

// Four blocks: no engine managed; no folder, which ends after the folder list alone with no
// overview; a paused folder that is flipped; and a PATCH that fails.
TEST(SyncMonitor, TogglePauseScripted) {
    CommandTable table;
    commands::register_syncthing_commands(table);
    {
        platform::fake::FakePlatform platform;
        App app(platform, Context{});
        EXPECT_EQ(toggle_pause(app).error(), "Syncthing not managed");
    }
    {
        MonitoredEngine m;
        Script script;
        script.folders = "[]";
        script.install(m.engine);
        auto reply = m.engine.call(table, "sync_toggle_pause", Json::object());
        EXPECT_EQ(reply->error(), "No hi ha cap carpeta configurada");
        EXPECT_EQ(m.engine.lines(), std::vector<std::string>{"GET /rest/config/folders"});
        EXPECT_TRUE(m.overviews().empty());
    }
    {
        // The flag as the engine reports it is flipped, whatever the last overview says;
        // the refreshed overview is out before the answer.
        MonitoredEngine m;
        Script script;
        script.folders = R"([{"id":"f 1","path":"/p","paused":true,"devices":[{"deviceID":"ME"}]}])";
        script.install(m.engine);
        auto reply = m.engine.call(table, "sync_toggle_pause", Json::object());
        ASSERT_TRUE(reply->ok()) << reply->error();
        // Success answers null; the new state reaches the page through the emitted overview.
        EXPECT_EQ(dump_compact(reply->value()), "null");
        auto lines = m.engine.lines();
        ASSERT_GE(lines.size(), 3u);
        // The third request is the PATCH. "f 1" is encoded in the path, and paused is sent as the
        // opposite of the engine's true.
        EXPECT_EQ(lines[2], R"(PATCH /rest/config/folders/f%201 {"paused":false})");
        EXPECT_EQ(m.overviews().size(), 1u);
    }
    {
        // A failed pause request: its text, and no refresh.
        MonitoredEngine m;
        Script().install(m.engine);
        m.engine.answer("PATCH", "/rest/config/folders/f1", "", 500);
        auto reply = m.engine.call(table, "sync_toggle_pause", Json::object());
        EXPECT_EQ(reply->error(), "syncthing returned 500 Internal Server Error");
        EXPECT_TRUE(m.overviews().empty());
    }
}

// Pause and resume against a real engine, from the page's command and from the tray.
TEST(SyncMonitor, PauseAndResumeRealEngine) {
    // A real engine whose folder is shared only with its own device. The page command pauses it,
    // then toggle_pause resumes it, and each toggle emits one overview, two in all.
    test::TestEngine engine({.name = "local"});
    platform::fake::FakePlatform platform;
    App app(platform, Context{});
    app.manage(engine.shared_manager());
    auto monitor = std::make_shared<SyncMonitor>(app.clock().steady_now());
    app.manage(monitor);
    auto status = std::make_shared<FakeMenuItem>("status", "Iniciant…", false, std::nullopt);
    auto toggle = std::make_shared<FakeMenuItem>("toggle_pause", "Posa en pausa", false, std::nullopt);
    monitor->set_tray_status_item(status);
    monitor->set_tray_toggle_item(toggle);

    ASSERT_TRUE(engine.start().ok());
    // Shared with no other device: the folder is never connected.
    auto my_id = engine.device_id();
    ASSERT_TRUE(my_id.ok()) << my_id.error();
    std::filesystem::create_directories(engine.data_dir() / "EMPRESES");
    ASSERT_TRUE(
        syncthing::upsert_folder(engine.manager(), "empreses", "EMPRESES", (engine.data_dir() / "EMPRESES").string(), *my_id)
            .ok());

    CommandTable table;
    commands::register_syncthing_commands(table);
    auto call = [&] {
        auto reply = std::make_shared<platform::fake::ProbeReply>(platform);
        table.dispatch(app, "sync_toggle_pause", Json::object(), reply);
        // A real-time bound, because a real engine answers this command.
        EXPECT_TRUE(reply->wait(60s));
        return reply;
    };
    auto paused_in_engine = [&] {
        auto folder = engine.rest(syncthing::Method::Get, "/rest/config/folders/empreses");
        // Reads the paused flag from the engine's own folder config; a failed request counts as
        // not paused.
        return folder && json_flag(*folder, "paused");
    };

    auto paused = call();
    ASSERT_TRUE(paused->ok()) << paused->error();
    EXPECT_TRUE(paused_in_engine());
    EXPECT_EQ(monitor->snapshot().state, SyncState::Paused);
    EXPECT_EQ(monitor->snapshot().folder_id, "empreses");
    EXPECT_EQ(status->text(), "En pausa");
    EXPECT_EQ(toggle->text(), "Reprèn la sincronització");
    EXPECT_TRUE(toggle->enabled());

    // Resuming as the tray's item does.
    ASSERT_TRUE(toggle_pause(app).ok());
    EXPECT_FALSE(paused_in_engine());
    // The only device is this one: not connected, within the first 10 s or after.
    auto state = monitor->snapshot().state;
    // Whether 10 s of real time have passed since the monitor was created decides between
    // connecting and offline, so either state is accepted.
    EXPECT_TRUE(state == SyncState::Connecting || state == SyncState::Offline) << state_name(state);
    EXPECT_EQ(toggle->text(), "Posa en pausa");
    EXPECT_TRUE(toggle->enabled());
    EXPECT_EQ(platform.emitted().size(), 2u);
}

}  // namespace
}  // namespace korvanel::monitor
