// The folder listing against real engines on loopback: this device and a stand-in for
// the server, paired, sharing one folder.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "commands/browse.h"
#include "common/engine_fixture.h"
#include "core/app.h"
#include "monitor/monitor.h"
#include "platform/fake/fake_platform.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace std::chrono_literals;

// Two real engines are started, paired and connected, each with its own copy of folder kv-browse.
// A file written on each side must sync across before the listing calls both files synced.
TEST(BrowseEngine, ListsARealSyncedFolder) {
    test::TempDir dir{"browse-engine"};
    test::TestEngine local({.name = "local"});
    test::TestEngine server({.name = "server"});
    ASSERT_TRUE(local.start()) << local.output();
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(test::pair(local, server));
    const fs::path mine = local.data_dir() / "EMPRESES";
    const fs::path theirs = server.data_dir() / "EMPRESES";
    ASSERT_TRUE(test::share_folder(local, mine, server, theirs, "kv-browse"));
    ASSERT_TRUE(test::wait_connected(local, server)) << local.output();

    fs::create_directories(theirs / "Client");
    std::ofstream(theirs / "Client" / "from server.pdf") << "delivered";
    fs::create_directories(mine / "Client");
    std::ofstream(mine / "Client" / "from me.pdf") << "uploaded";

    platform::fake::FakePlatform platform;
    // This app uses its own clock rather than a manual one, and the monitor is started from it.
    App app(platform, Context{});
    app.manage(local.shared_manager());
    app.manage(std::make_shared<monitor::SyncMonitor>(app.clock().steady_now()));

    // Both files end up on both sides, and the listing then calls each one synced.
    std::map<std::string, std::string> states;
    std::string last_error;
    // Lists /Client every 250 ms for up to 60 s. It settles only when both files exist on both
    // sides and exactly two entries are synced; the last error is kept for the failure message.
    bool settled = test::wait_until(
        [&] {
            auto listed = commands::list_folder(app, "/Client");
            if (!listed) {
                last_error = listed.error();
                return false;
            }
            states.clear();
            for (const auto& entry : *listed) states[entry.name] = entry.local.to_json().dump();
            return fs::exists(theirs / "Client" / "from me.pdf") && fs::exists(mine / "Client" / "from server.pdf") &&
                   states.size() == 2 && states["from server.pdf"] == R"({"kind":"synced"})" &&
                   states["from me.pdf"] == R"({"kind":"synced"})";
        },
        60s, 250ms);
    ASSERT_TRUE(settled) << "last error: " << last_error << "\nstates: " << testing::PrintToString(states)
                         << "\nlocal:\n" << local.output();

    // The root holds only Client, a directory that counts as synced once its files are.
    auto root = commands::list_folder(app, "");
    ASSERT_TRUE(root) << root.error();
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0].path, "/Client");
    EXPECT_TRUE((*root)[0].is_dir);
    EXPECT_EQ((*root)[0].local.to_json().dump(), R"({"kind":"synced"})");

    // A paused folder: the engine answers none of the lists for it, so nothing is known.
    ASSERT_TRUE(local.manager().set_folder_paused("kv-browse", true));
    auto paused = commands::list_folder(app, "/Client");
    ASSERT_TRUE(paused) << paused.error();
    ASSERT_EQ(paused->size(), 2u);
    for (const auto& entry : *paused) EXPECT_EQ(entry.local.to_json().dump(), R"({"kind":"unknown"})") << entry.name;
}
