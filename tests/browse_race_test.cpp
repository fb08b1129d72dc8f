// A local process that swaps a folder of the synced tree with a link to an outside folder
// while imports, moves and deletions run: whatever each operation answers, nothing
// outside the synced folder may change. The swap is the kernel's atomic exchange of two
// names in a tight loop, so every path check is raced as hard as it can be.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browse/files.h"
#include "browse/import.h"
#include "browse/moves.h"
#include "browse/paths.h"
#include "common/engine_fixture.h"
#include "common/files.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;

namespace {

using korvanel::test::read;
using korvanel::test::touch;

// Every item below a folder with its kind, inode and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string value = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) value += ":" + read(e.path());
        out[e.path().lexically_relative(dir).string()] = value;
    }
    return out;
}

// The names whose item was added, removed or changed between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [name, value] : before) {
        auto it = after.find(name);
        if (it == after.end() || it->second != value) out.push_back(name);
    }
    for (const auto& [name, value] : after)
        if (!before.count(name)) out.push_back(name);
    return out;
}

class BrowseRace : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        root = base / "sync";
        outside = base / "outside";
        src = base / "src";
        fs::create_directories(root / "box");
        fs::create_directories(root / "here");
        touch(src / "doc.pdf", "imported");
        for (int i = 0; i < 40; ++i) {
            const std::string name = "f" + std::to_string(i) + ".pdf";
            touch(outside / name, "outside " + name);
            touch(root / "box" / name, "inside " + name);
        }
        fs::create_directory_symlink(outside, root / "swap");
        before = snapshot(outside);
    }

    // Exchanges "box" and the link "swap" until stopped. The exchange is atomic: at any
    // moment "box" names either the real folder or the link to the outside folder.
    void start_swapping() {
        swapper = std::thread([this] {
            const std::string a = (root / "box").string(), b = (root / "swap").string();
            while (!stop.load(std::memory_order_relaxed)) {
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
                ++swaps;
            }
        });
    }

    void TearDown() override {
        stop = true;
        if (swapper.joinable()) swapper.join();
    }

    // Runs `step` until `rounds` have run or the time is up; answers the rounds run.
    template <typename Step>
    int race(int rounds, Step step) {
        start_swapping();
        const auto end = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(6));
        int i = 0;
        for (; i < rounds && std::chrono::steady_clock::now() < end; ++i) step(i);
        stop = true;
        swapper.join();
        EXPECT_GT(swaps.load(), 100) << "the swap did not run";
        return i;
    }

    test::TempDir dir{"browse-race"};
    fs::path base, root, outside, src;
    std::map<std::string, std::string> before;
    std::thread swapper;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
};

}  // namespace

TEST_F(BrowseRace, ImportsNeverLandOutside) {
    TaskPool pool{2};
    FolderLookup folder = [this]() -> Result<std::optional<FolderRef>> {
        return std::optional<FolderRef>{FolderRef{"kv-1", root, {}}};
    };
    int copied = 0;
    race(3000, [&](int) {
        auto names = import_files(folder, pool, "/box", {(src / "doc.pdf").string()});
        if (names) copied += static_cast<int>(names->size());
    });
    EXPECT_EQ(changed(before, snapshot(outside)), std::vector<std::string>{});
    EXPECT_GT(copied, 0) << "no import went through while racing";
}

TEST_F(BrowseRace, MovesNeverTouchOutsideFiles) {
    for (int i = 0; i < 400; ++i) touch(root / "here" / ("m" + std::to_string(i) + ".pdf"), "moved");
    int moved = 0;
    race(400, [&](int i) {
        const std::string name = "m" + std::to_string(i) + ".pdf";
        // Into the raced folder, and out of it again.
        auto in = execute_moves(root, {MovePlan{"/here/" + name, "/box/" + name}});
        if (in) moved += static_cast<int>(*in);
        const std::string back = "f" + std::to_string(i % 40) + ".pdf";
        auto out = execute_moves(root, {MovePlan{"/box/" + back, "/here/" + back + "." + std::to_string(i)}});
        if (out) moved += static_cast<int>(*out);
    });
    EXPECT_EQ(changed(before, snapshot(outside)), std::vector<std::string>{});
    EXPECT_GT(moved, 0) << "no move went through while racing";
}

TEST_F(BrowseRace, DeletionsNeverTrashOutsideFiles) {
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    RootNow now = [this] { return std::optional<fs::path>(root); };
    // The real folder, held from before the swapping starts, so that each round can put
    // back the file it deleted there.
    const int box = ::open((root / "box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(box, 0);
    int deleted = 0;
    race(2000, [&](int i) {
        const std::string name = "f" + std::to_string(i % 40) + ".pdf";
        auto count = delete_files(now, {"/box/" + name});
        if (count) deleted += static_cast<int>(*count);
        struct stat st {};
        if (::fstatat(box, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            ::close(::openat(box, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    });
    ::close(box);
    EXPECT_EQ(changed(before, snapshot(outside)), std::vector<std::string>{});
    EXPECT_GT(deleted, 0) << "no deletion went through while racing";
}
