// The browser's commands in a running application: a real engine manager whose REST
// requests reach a scripted engine on loopback, the sync monitor, the fake desktop.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browse/paths.h"
#include "commands/browse.h"
#include "common/engine_fixture.h"
#include "common/files.h"
#include "common/loopback_http.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "monitor/monitor.h"
#include "platform/fake/fake_platform.h"
#include "syncthing/credentials.h"
#include "syncthing/manager.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace std::chrono_literals;
using korvanel::test::HttpRequest;
using korvanel::test::HttpResponse;

namespace {

using korvanel::test::read;
using korvanel::test::touch;

// Engine answers, changeable while a test runs. A missing answer is a 404, the way a
// paused folder answers its need lists.
class EngineAnswers {
public:
    // Registers one GET handler per listed REST path. Each handler looks its path up in m_answers
    // under the mutex at request time, so a test can set or drop an answer between calls and the
    // next request sees the change. A path with no entry answers 404 with an empty object body.
    EngineAnswers() {
        for (const char* path : {"/rest/config/folders", "/rest/system/status", "/rest/db/need", "/rest/db/remoteneed",
                                 "/rest/folder/errors"}) {
            // Each lambda captures its own std::string copy of the path and uses it as the map
            // key.
            m_server.on("GET", path, [this, path = std::string(path)](const HttpRequest&) {
                std::lock_guard lock(m_mutex);
                auto it = m_answers.find(path);
                if (it == m_answers.end()) return HttpResponse::json("{}", 404);
                return HttpResponse::json(it->second.dump());
            });
        }
        // Per-file lookups are keyed by the file parameter alone, ignoring the folder; a file with
        // no entry answers 404.
        m_server.on("GET", "/rest/db/file", [this](const HttpRequest& request) {
            std::lock_guard lock(m_mutex);
            // The key is everything after "&file=" in the raw query, still encoded. For example,
            // "folder=kv-1&file=only%20here.pdf" yields the key "only%20here.pdf".
            std::string file = request.query.substr(request.query.find("&file=") + 6);
            auto it = m_files.find(file);
            if (it == m_files.end()) return HttpResponse::json("{}", 404);
            return HttpResponse::json(it->second.dump());
        });
    }

    // Replaces any earlier answer for the path; the stored Json is dumped anew on each request.
    void set(const std::string& path, Json answer) {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answer);
    }
    // After drop, the path answers 404, the way a paused folder or a stopped engine answers.
    void drop(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_answers.erase(path);
    }
    // Keyed by the encoded file parameter.
    void set_file(const std::string& file, Json answer) {
        std::lock_guard lock(m_mutex);
        m_files[file] = std::move(answer);
    }
    // Returns every request target received so far, in arrival order and with query strings. This
    // lets tests check which endpoints and parameters were used and which were never asked.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const HttpRequest& r : m_server.requests()) out.push_back(r.target);
        return out;
    }
    std::uint16_t port() const { return m_server.port(); }

private:
    test::LoopbackHttpServer m_server;
    // Guards both maps, which the handlers read while the test code writes answers.
    mutable std::mutex m_mutex;
    std::map<std::string, Json> m_answers;
    std::map<std::string, Json> m_files;
};

class BrowseCommands : public ::testing::Test {
protected:
    // Each test starts with a sync root under the temp dir, an API key written in the engine home,
    // and an engine manager, monitor and command table wired into the app. The scripted engine is
    // not reachable until engine_up records its port.
    void SetUp() override {
        // The root is canonical so that it compares equal to the paths the commands resolve and
        // pass to the desktop, even when the temp dir sits behind a symlink.
        root = fs::canonical(dir.path()) / "sync";
        fs::create_directories(root);
        fs::create_directories(home);
        // The key is written before the manager is created and before engine_up loads credentials
        // from this home.
        ASSERT_TRUE(syncthing::write_private(home / syncthing::api_key_file, syncthing::gen_api_key()));
        manager = syncthing::SyncthingManager::create(home, "/nonexistent/syncthing");
        // The monitor starts at the manual clock's current steady time.
        monitor = std::make_shared<monitor::SyncMonitor>(clock.steady_now());
        app.manage(manager);
        app.manage(monitor);
        commands::register_browse_commands(table);

        // Default config: folder kv-1 at the root is shared with ME and SRV, and "second" lies
        // elsewhere. The tests check that "second" never appears in a request, and that remote
        // needs are asked of SRV, the device that is not myID.
        engine.set("/rest/config/folders",
                   Json::array({{{"id", "kv-1"}, {"path", root.string()},
                                 {"devices", Json::array({{{"deviceID", "ME"}}, {{"deviceID", "SRV"}}})}},
                                {{"id", "second"}, {"path", "/elsewhere"}}}));
        engine.set("/rest/system/status", {{"myID", "ME"}});
        // Empty need lists and null errors make every file default to synced until a test sets
        // other answers.
        engine.set("/rest/db/need", Json::object());
        engine.set("/rest/db/remoteneed", Json::object());
        engine.set("/rest/folder/errors", {{"errors", nullptr}});
    }

    // The engine becomes reachable: its port is recorded as at an engine start.
    void engine_up() {
        // Recording the port and reloading the credentials is what lets the manager reach the
        // scripted server. Before this, lookups fail as "not started", as the waiting test shows.
        ASSERT_TRUE(syncthing::write_private(home / syncthing::gui_port_file, std::to_string(engine.port())));
        ASSERT_TRUE(manager->load_or_init_creds());
    }

    // The folder id is always kv-1. Commands that act on files take their folder path from the
    // overview stored here.
    void monitor_sees(monitor::SyncState state, std::optional<std::string> folder) {
        monitor::Overview overview;
        overview.state = state;
        overview.folder_path = std::move(folder);
        overview.folder_id = "kv-1";
        monitor->store(overview);
    }

    // Calls a command through the table, as the page would, and waits for its answer.
    platform::fake::ProbePtr call(const std::string& name, Json args) {
        // dispatch returning true means the command was found. The answer arrives on the reply,
        // and a reply that is still missing after 30 s fails the test under the command's name.
        auto reply = std::make_shared<platform::fake::ProbeReply>(platform);
        EXPECT_TRUE(table.dispatch(app, name, args, reply));
        EXPECT_TRUE(reply->wait(30s)) << name;
        return reply;
    }

    // Maps each entry's name to its "local" state object; a repeated name keeps the last entry.
    std::map<std::string, OrderedJson> states_by_name(const OrderedJson& listing) {
        std::map<std::string, OrderedJson> out;
        for (const auto& entry : listing) out[entry["name"].get<std::string>()] = entry["local"];
        return out;
    }

    // dir is declared before root and home because home is built from it in its initializer, and
    // members are initialized in declaration order. platform and clock likewise come before app.
    test::TempDir dir{"browse-commands"};
    fs::path root;
    fs::path home = dir.path() / "engine-home";
    EngineAnswers engine;
    platform::fake::FakePlatform platform;
    ManualClock clock;
    App app{platform, Context{}, clock};
    std::shared_ptr<syncthing::SyncthingManager> manager;
    std::shared_ptr<monitor::SyncMonitor> monitor;
    CommandTable table;
};

}  // namespace

// One listing of Client per monitor state. Engine answers decide every file's state, except the
// upload states, which also depend on the overview.
TEST_F(BrowseCommands, StatesFromTheEngine) {
    engine_up();
    // The conflict-named file gets no engine answer; its state comes from its name alone.
    for (const char* name : {"synced.pdf", "down.pdf", "queued.pdf", "up.pdf", "e-long", "e-name", "e-perm", "e-use",
                             "e-full", "e-other", "nota.sync-conflict-20240101-101010-ABCDEFG.pdf"})
        touch(root / "Client" / name);
    touch(root / "Client" / "sub" / "new.pdf");
    touch(root / "Client" / "quiet" / "done.pdf");
    // Files in progress are downloading; queued and rest files are both queued. arriving.pdf is
    // not on disk and appears only in the rest list, yet the listing is expected to include it.
    engine.set("/rest/db/need", {{"progress", Json::array({{{"name", "Client/down.pdf"}}})},
                                 {"queued", Json::array({{{"name", "Client/queued.pdf"}}})},
                                 {"rest", Json::array({{{"name", "Client/arriving.pdf"}}})}});
    // sub/new.pdf makes the directory sub take the upload state of its contents, while quiet has
    // no pending entries and stays synced.
    engine.set("/rest/db/remoteneed",
               {{"files", Json::array({{{"name", "Client/up.pdf"}}, {{"name", "Client/sub/new.pdf"}}})}});
    Json errors = Json::array();
    // Each message is matched by its wording to a reason; "connection reset" matches none and
    // becomes "other".
    for (auto [file, message] : std::map<std::string, std::string>{{"e-long", "file name too long"},
                                                                   {"e-name", "name contains invalid characters"},
                                                                   {"e-perm", "open: permission denied"},
                                                                   {"e-use", "being used by another process"},
                                                                   {"e-full", "write: no space left on device"},
                                                                   {"e-other", "connection reset"}})
        errors.push_back({{"path", "Client/" + file}, {"error", message}});
    engine.set("/rest/folder/errors", {{"errors", errors}});

    // Syncing and UpToDate report a pending upload as uploading; Paused and Offline report it as
    // waitingUpload.
    struct Case {
        monitor::SyncState overview;
        const char* upload;
    } cases[] = {
        {monitor::SyncState::Syncing, "uploading"},
        {monitor::SyncState::UpToDate, "uploading"},
        {monitor::SyncState::Paused, "waitingUpload"},
        {monitor::SyncState::Offline, "waitingUpload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(monitor::state_name(c.overview));
        monitor_sees(c.overview, root.string());
        auto reply = call("list_folder", {{"path", "Client"}});
        ASSERT_TRUE(reply->ok()) << reply->error();
        auto states = states_by_name(reply->value());
        // states[name] inserts null for a name the listing lacks, so a missing entry dumps as
        // "null" and fails the comparison.
        auto kind = [&](const char* name) { return states[name].dump(); };
        auto error = [](const char* reason) { return fmt::format(R"({{"kind":"error","reason":"{}"}})", reason); };
        EXPECT_EQ(kind("synced.pdf"), R"({"kind":"synced"})");
        EXPECT_EQ(kind("down.pdf"), R"({"kind":"downloading"})");
        EXPECT_EQ(kind("queued.pdf"), R"({"kind":"queued"})");
        EXPECT_EQ(kind("arriving.pdf"), R"({"kind":"queued"})");
        EXPECT_EQ(kind("up.pdf"), fmt::format(R"({{"kind":"{}"}})", c.upload));
        EXPECT_EQ(kind("sub"), fmt::format(R"({{"kind":"{}"}})", c.upload));
        EXPECT_EQ(kind("quiet"), R"({"kind":"synced"})");
        EXPECT_EQ(kind("nota.sync-conflict-20240101-101010-ABCDEFG.pdf"), R"({"kind":"conflict"})");
        EXPECT_EQ(kind("e-long"), error("tooLong"));
        EXPECT_EQ(kind("e-name"), error("invalidName"));
        EXPECT_EQ(kind("e-perm"), error("permission"));
        EXPECT_EQ(kind("e-use"), error("inUse"));
        EXPECT_EQ(kind("e-full"), error("diskFull"));
        EXPECT_EQ(kind("e-other"), error("other"));
    }
    // The complete view needs no per-file request, and the second folder is never asked about.
    for (const std::string& target : engine.targets()) {
        EXPECT_EQ(target.find("/rest/db/file"), std::string::npos) << target;
        EXPECT_EQ(target.find("second"), std::string::npos) << target;
    }
    // Remote needs are asked for kv-1 from device SRV, page 1 with 2000 per page.
    EXPECT_NE(std::find(engine.targets().begin(), engine.targets().end(),
                        "/rest/db/remoteneed?folder=kv-1&device=SRV&page=1&perpage=2000"),
              engine.targets().end());
}

// With the need list answering 404, the listing asks /rest/db/file for each file. Equal versions
// with a non-temporary copy on SRV mean synced, an older local version means queued, no
// availability means uploading, and no record means unknown.
TEST_F(BrowseCommands, IncompleteViewAsksPerFile) {
    engine_up();
    monitor_sees(monitor::SyncState::Syncing, root.string());
    for (const char* name : {"ok.pdf", "stale.pdf", "unasked.pdf", "only here.pdf"}) touch(root / name);
    fs::create_directories(root / "dir");
    engine.drop("/rest/db/need");  // as when the engine stopped after the folder lookup
    engine.set_file("ok.pdf", {{"local", {{"version", {{{"id", "A"}, {"value", 3}}}}}},
                               {"global", {{"version", {{{"id", "A"}, {"value", 3}}}}}},
                               {"availability", {{{"id", "SRV"}, {"fromTemporary", false}}}}});
    engine.set_file("stale.pdf", {{"local", {{"version", 1}}}, {"global", {{"version", 2}}}});
    // The key is the encoded parameter, so the space appears as %20.
    engine.set_file("only%20here.pdf", {{"availability", Json::array()}});

    auto reply = call("list_folder", {{"path", "/"}});
    ASSERT_TRUE(reply->ok()) << reply->error();
    auto states = states_by_name(reply->value());
    EXPECT_EQ(states["ok.pdf"].dump(), R"({"kind":"synced"})");
    EXPECT_EQ(states["stale.pdf"].dump(), R"({"kind":"queued"})");
    EXPECT_EQ(states["only here.pdf"].dump(), R"({"kind":"uploading"})");
    EXPECT_EQ(states["unasked.pdf"].dump(), R"({"kind":"unknown"})");  // the engine had no record
    EXPECT_EQ(states["dir"].dump(), R"({"kind":"unknown"})");
    // Listing "/" yields entry paths of the form "/name".
    for (const auto& entry : reply->value()) EXPECT_EQ(entry["path"], "/" + entry["name"].get<std::string>());
}

// Config marks the folder paused and both need lists answer 404. The listing must not fall back to
// per-file requests, so a.pdf stays unknown even though a record for it exists.
TEST_F(BrowseCommands, APausedFolderIsNotAskedFileByFile) {
    engine_up();
    monitor_sees(monitor::SyncState::Paused, root.string());
    touch(root / "a.pdf");
    engine.set("/rest/config/folders", Json::array({{{"id", "kv-1"}, {"path", root.string()}, {"paused", true},
                                                     {"devices", Json::array({{{"deviceID", "SRV"}}})}}}));
    engine.drop("/rest/db/need");  // a paused folder's need lists answer 404
    engine.drop("/rest/db/remoteneed");
    engine.set_file("a.pdf", {{"availability", {{{"id", "SRV"}}}}});

    auto reply = call("list_folder", {{"path", ""}});
    ASSERT_TRUE(reply->ok()) << reply->error();
    EXPECT_EQ(states_by_name(reply->value())["a.pdf"].dump(), R"({"kind":"unknown"})");
    for (const std::string& target : engine.targets()) EXPECT_EQ(target.find("/rest/db/file"), std::string::npos);
}

TEST_F(BrowseCommands, RootAndTrailingSlashesListTheSamePaths) {
    engine_up();
    touch(root / "Client" / "f.pdf");
    touch(root / "top.pdf");
    // Both "" and "/" list the root.
    for (const char* path : {"", "/"}) {
        auto reply = call("list_folder", {{"path", path}});
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(reply->value()[0]["path"], "/Client") << path;
        EXPECT_EQ(reply->value()[1]["path"], "/top.pdf") << path;
    }
    // A trailing slash, a missing leading slash and backslash separators all resolve to /Client.
    for (const char* path : {"/Client/", "Client", "\\Client\\"}) {
        auto reply = call("list_folder", {{"path", path}});
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(reply->value()[0]["path"], "/Client/f.pdf") << path;
    }
}

// The symlink to "/" leads outside the root and is refused with the same text as "../". A missing
// path and a file given as a folder each have their own text.
TEST_F(BrowseCommands, ListingRefusals) {
    engine_up();
    touch(root / "file.pdf");
    fs::create_directory_symlink("/", root / "escape");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"../", "Camí no vàlid"},
        {"escape", "Camí no vàlid"},
        {"missing", "Aquest element ja no és en aquest ordinador"},
        {"file.pdf", "No s'ha pogut llegir la carpeta"},
    };
    for (const auto& c : cases) {
        auto reply = call("list_folder", {{"path", c.path}});
        ASSERT_FALSE(reply->ok()) << c.path;
        EXPECT_EQ(reply->error(), c.error) << c.path;
    }

    // With no folder configured, both listing and import refuse before touching any path.
    engine.set("/rest/config/folders", Json::array());
    auto none = call("list_folder", {{"path", ""}});
    EXPECT_EQ(none->error(), "No hi ha cap carpeta configurada");
    auto import = call("import_files", {{"into", ""}, {"sources", Json::array()}});
    EXPECT_EQ(import->error(), "No hi ha cap carpeta configurada");
}

// The app has no engine manager. The listing still answers through its reply, and the import
// called directly returns the same error.
TEST_F(BrowseCommands, NoEngineManager) {
    platform::fake::FakePlatform other_platform;
    App bare(other_platform, Context{}, clock);
    auto reply = std::make_shared<platform::fake::ProbeReply>(other_platform);
    ASSERT_TRUE(table.dispatch(bare, "list_folder", {{"path", ""}}, reply));
    ASSERT_TRUE(reply->wait(10s));
    EXPECT_EQ(reply->error(), "Syncthing no disponible");
    auto imported = commands::import_files(bare, "", {});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Syncthing no disponible");
}

// Sixty retries of 250 ms make up the 15-second limit. Waiting for a sleeper before each advance
// ensures the listing thread is asleep on the clock, so no advance happens before its sleep
// begins.
TEST_F(BrowseCommands, ListingWaitsForTheEngineUpTo15Seconds) {
    // No port recorded: every lookup fails at once as "not started", and is retried every
    // 250 ms of the (manual) clock.
    auto gave_up = std::async(std::launch::async, [&] { return commands::list_folder(app, ""); });
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1)) << "attempt " << i;
        clock.advance(250ms);
    }
    auto result = gave_up.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "syncthing unreachable: not started");
    // Giving up sends no request at all to the engine.
    EXPECT_EQ(engine.targets().size(), 0u);

    // The engine comes up during the wait: the listing goes on with it.
    touch(root / "late.pdf");
    auto listed = std::async(std::launch::async, [&] { return commands::list_folder(app, ""); });
    // Eight retries pass (2 s). Once the thread is asleep again, engine_up records the port, and
    // the next advance wakes a lookup that succeeds.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(250ms);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    engine_up();
    clock.advance(250ms);
    auto entries = listed.get();
    ASSERT_TRUE(entries) << entries.error();
    // late.pdf is the only file in the fresh root.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "late.pdf");
}

// The import resolves its target from the engine's folder config. plan_moves takes the folder from
// the monitor, which holds none here.
TEST_F(BrowseCommands, ImportTakesTheEngineFolderNotTheMonitors) {
    engine_up();
    fs::create_directories(root / "Client");
    test::TempDir outside{"browse-import-src"};
    touch(outside.path() / "factura.pdf", "PDF");
    // The monitor has not recorded the folder yet; the import works all the same.
    auto reply = call("import_files", {{"into", "/Client"}, {"sources", {(outside.path() / "factura.pdf").string()}}});
    ASSERT_TRUE(reply->ok()) << reply->error();
    // The reply lists the names of the copied files.
    EXPECT_EQ(reply->value().dump(), R"(["factura.pdf"])");
    std::ifstream copied(root / "Client" / "factura.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "PDF");

    auto moves = call("plan_moves", {{"paths", {"/Client/factura.pdf"}}, {"into", "/"}});
    EXPECT_EQ(moves->error(), "No hi ha cap carpeta configurada");
}

// The monitor never recorded a folder, so each file command refuses with the same text and makes
// no desktop call.
TEST_F(BrowseCommands, FileCommandsNeedTheMonitorsFolder) {
    touch(root / "a.pdf");
    const std::string no_folder = "No hi ha cap carpeta configurada";
    struct Case {
        const char* command;
        Json args;
    } cases[] = {
        {"open_sync_folder", Json::object()},
        {"open_synced_file", {{"path", "/a.pdf"}}},
        {"reveal_synced_file", {{"path", "/a.pdf"}}},
        {"delete_synced_files", {{"paths", {"/a.pdf"}}}},
        {"plan_moves", {{"paths", {"/a.pdf"}}, {"into", "/"}}},
        {"execute_moves", {{"plan", {{{"from", "/a.pdf"}, {"to", "/b.pdf"}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args)->error(), no_folder) << c.command;

    // An empty deletion needs no folder.
    auto empty = call("delete_synced_files", {{"paths", Json::array()}});
    ASSERT_TRUE(empty->ok()) << empty->error();
    EXPECT_EQ(empty->value(), 0);
    EXPECT_TRUE(platform.calls_starting({"open_path", "reveal", "trash"}).empty());
}

TEST_F(BrowseCommands, FileCommandsThroughTheDesktop) {
    monitor_sees(monitor::SyncState::UpToDate, root.string());
    touch(root / "Client" / "a.pdf");
    touch(root / "Client" / "b.pdf");
    // away.pdf links to a file outside the root and is refused as an invalid path.
    fs::create_symlink("../../outside.pdf", root / "Client" / "away.pdf");
    touch(dir.path() / "outside.pdf");

    // A missing, null, empty or "/" path each opens the root, giving the first four open_path
    // calls.
    for (Json args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", ""}}, Json{{"path", "/"}}})
        EXPECT_TRUE(call("open_sync_folder", args)->ok()) << args.dump();
    EXPECT_TRUE(call("open_synced_file", {{"path", "/Client"}})->ok());
    EXPECT_TRUE(call("reveal_synced_file", {{"path", "Client\\a.pdf"}})->ok());
    EXPECT_EQ(call("open_synced_file", {{"path", "/Client/away.pdf"}})->error(), "Camí no vàlid");
    EXPECT_EQ(call("reveal_synced_file", {{"path", "/Client/../a.pdf"}})->error(), "Camí no vàlid");

    // Deleted files go to the user's trash (here a private one), each with its info file.
    const fs::path data = dir.path() / "data";
    // XDG_DATA_HOME is redirected so the trash lands under dir/data. Each trashed file gets an
    // info entry whose Path= line names its old place; the variable is restored at the end.
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const std::string previous_data = saved_data ? saved_data : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto deleted = call("delete_synced_files", {{"paths", {"/Client/a.pdf", "Client/b.pdf"}}});
    ASSERT_TRUE(deleted->ok()) << deleted->error();
    EXPECT_EQ(deleted->value(), 2);
    EXPECT_FALSE(fs::exists(root / "Client" / "a.pdf"));
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / "b.pdf"));
    EXPECT_NE(read(data / "Trash" / "info" / "a.pdf.trashinfo").find("Path=" + (root / "Client" / "a.pdf").string()),
              std::string::npos);

    const std::string r = root.string();
    // Only open and reveal appear on the desktop. Deletion moved the files into the trash folder
    // on disk, so no trash call is recorded.
    EXPECT_EQ(platform.calls_starting({"open_path", "reveal", "trash"}),
              (std::vector<std::string>{
                  "open_path " + r, "open_path " + r, "open_path " + r, "open_path " + r, "open_path " + r + "/Client",
                  "reveal " + r + "/Client/a.pdf",
              }));

    // Every item is checked before any is handed over.
    touch(root / "Client" / "a.pdf");
    // Each list pairs a valid a.pdf with a folder, a missing file or an escaping link. The whole
    // call fails, and a.pdf survives.
    for (Json paths : {Json{"/Client/a.pdf", "/Client"}, Json{"/Client/a.pdf", "/Client/gone.pdf"},
                       Json{"/Client/a.pdf", "/Client/away.pdf"}})
        EXPECT_FALSE(call("delete_synced_files", {{"paths", paths}})->ok()) << paths.dump();
    EXPECT_EQ(call("delete_synced_files", {{"paths", {"/Client/a.pdf", "/Client"}}})->error(),
              "Només es poden eliminar fitxers");
    EXPECT_EQ(call("delete_synced_files", {{"paths", {"/Client/gone.pdf"}}})->error(),
              "Aquest element ja no és en aquest ordinador");
    EXPECT_TRUE(fs::exists(root / "Client" / "a.pdf"));

    // The desktop's failures become the commands' own texts; the trash's cause is logged.
    platform.fail("open_path", "no handler");
    platform.fail("reveal", "no file manager");
    fs::remove_all(data / "Trash");
    touch(data / "Trash", "not a folder");
    EXPECT_EQ(call("open_sync_folder", Json::object())->error(), "No s'ha pogut obrir la carpeta");
    EXPECT_EQ(call("open_synced_file", {{"path", "/Client/a.pdf"}})->error(), "No s'ha pogut obrir el fitxer");
    EXPECT_EQ(call("reveal_synced_file", {{"path", "/Client/a.pdf"}})->error(), "No s'ha pogut mostrar el fitxer");
    EXPECT_EQ(call("delete_synced_files", {{"paths", {"/Client/a.pdf"}}})->error(),
              "No s'han pogut eliminar els fitxers");
    // The warning records the file count and the trash error, while the user only sees the generic
    // text.
    EXPECT_EQ(platform.calls_starting({"log WARN"}),
              std::vector<std::string>{"log WARN korvanel_sync_lib::commands delete 1 file(s): open trash " +
                                       (data / "Trash").string() + ": Not a directory (os error 20)"});
    EXPECT_TRUE(fs::exists(root / "Client" / "a.pdf"));
    // Restores the environment as it was: the earlier value if one was set, otherwise unset.
    if (saved_data)
        ::setenv("XDG_DATA_HOME", previous_data.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// Plan decoding errors are prefixed with the argument and command names. Each entry may be a
// {from, to} object or a two-element array.
TEST_F(BrowseCommands, MalformedMovePlans) {
    monitor_sees(monitor::SyncState::UpToDate, root.string());
    touch(root / "a.pdf");
    struct Case {
        Json plan;
        std::string reason;
    } cases[] = {
        {Json::object(), "invalid type: map, expected a sequence"},
        {Json{{{"to", "/x"}}}, "missing field `from`"},
        {Json{{{"from", "/a.pdf"}, {"to", 5}}}, "invalid type: integer `5`, expected a string"},
        {Json{"text"}, "invalid type: string \"text\", expected struct MovePlan"},
        {Json{Json{"/a.pdf"}}, "invalid length 1, expected struct MovePlan with 2 elements"},
        {Json{Json{"/a.pdf", "/b.pdf", "/c.pdf"}}, "invalid length 3, expected fewer elements in array"},
        // A bad entry after a good one fails the whole command before anything moves.
        {Json{Json{"/a.pdf", "/b.pdf"}, Json{{"to", "/c.pdf"}}}, "missing field `from`"},
    };
    // Every malformed plan is rejected as a whole, and a.pdf is still in place afterwards.
    for (const auto& c : cases) {
        EXPECT_EQ(call("execute_moves", {{"plan", c.plan}})->error(),
                  "invalid args `plan` for command `execute_moves`: " + c.reason)
            << c.plan.dump();
    }
    EXPECT_TRUE(fs::exists(root / "a.pdf"));

    // The array form works like the object form.
    auto moved = call("execute_moves", {{"plan", Json::array({Json::array({"/a.pdf", "/b.pdf"})})}});
    ASSERT_TRUE(moved->ok()) << moved->error();
    EXPECT_EQ(moved->value(), 1);
    EXPECT_TRUE(fs::exists(root / "b.pdf"));
}
