#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/import.h"
#include "browse/paths.h"
#include "common/engine_fixture.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;

namespace {

using korvanel::test::touch;
using korvanel::test::read;

// Every name in the folder tree, relative, sorted; temporary copies included.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().lexically_relative(dir).string() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `step` while files may grow to 64 KiB only: the kernel then refuses the writes
// part way through, as a full disk would; the signal it sends is ignored so that the
// write fails instead.
template <typename Step>
auto with_small_file_size_limit(Step step) {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = step();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return result;
}

class BrowseImport : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        root = base / "sync";
        src = base / "outside";
        fs::create_directories(root / "Client");
        fs::create_directories(src);
    }

    FolderLookup folder() {
        return [this]() -> Result<std::optional<FolderRef>> {
            return std::optional<FolderRef>{FolderRef{"kv-1", root, {}}};
        };
    }

    Result<std::vector<std::string>> import(std::string_view into, const std::vector<std::string>& sources) {
        return import_files(folder(), pool, into, sources);
    }

    std::string at(const char* name) const { return (src / name).string(); }

    // The destination folder "Client", emptied and held.
    Result<HeldFolder> empty_client() const {
        fs::remove_all(root / "Client");
        fs::create_directories(root / "Client");
        return hold_folder(root, "Client");
    }

    test::TempDir dir{"browse-import"};
    fs::path base, root, src;
    TaskPool pool{2};
};

}  // namespace

TEST_F(BrowseImport, FilesAreCopiedAndEverythingElseIsSkipped) {
    test::LogCapture log;
    touch(src / "factura.pdf", "invoice");
    touch(root / "Client" / "taken.pdf", "old");
    touch(src / "taken.pdf", "new");
    touch(src / "tree" / "a.txt", "A");
    touch(root / "Client" / "here.pdf", "same");
    fs::create_symlink("factura.pdf", src / "alias.pdf");
    fs::create_directory_symlink("tree", src / "tree-link");
    ::chmod((src / "factura.pdf").c_str(), 0640);
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

    auto names = import("/Client", {at("factura.pdf"), at("pipe"), at("missing.pdf"), at("taken.pdf"), at("tree"),
                                    at("tree") + "/", at("tree-link"), "/dev/null", at("alias.pdf"),
                                    (root / "Client").string(), (root / "Client" / "here.pdf").string(),
                                    at("factura.pdf")});
    ASSERT_TRUE(names) << names.error();
    // Folders, a FIFO, a device and a missing path are skipped; a link to a file is
    // copied under its own name, and a file already in the folder lands beside itself.
    EXPECT_EQ(*names, (std::vector<std::string>{"factura.pdf", "taken (2).pdf", "alias.pdf", "here (2).pdf",
                                                "factura (2).pdf"}));
    EXPECT_EQ(tree(root / "Client"),
              (std::vector<std::string>{"alias.pdf", "factura (2).pdf", "factura.pdf", "here (2).pdf", "here.pdf",
                                        "taken (2).pdf", "taken.pdf"}));
    EXPECT_EQ(read(root / "Client" / "taken.pdf"), "old");
    EXPECT_EQ(read(root / "Client" / "taken (2).pdf"), "new");
    EXPECT_EQ(read(root / "Client" / "factura (2).pdf"), "invoice");
    EXPECT_EQ(read(root / "Client" / "here (2).pdf"), "same");
    EXPECT_FALSE(fs::is_symlink(root / "Client" / "alias.pdf"));
    EXPECT_EQ(read(root / "Client" / "alias.pdf"), "invoice");
    EXPECT_EQ(fs::status(root / "Client" / "factura.pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(log.count("import: 5 file(s)"), 1u) << log.text();

    auto folders_only = import("/", {at("tree"), at("missing")});
    ASSERT_TRUE(folders_only) << folders_only.error();
    EXPECT_TRUE(folders_only->empty());
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(log.count("import: 0 file(s)"), 1u);

    auto none = import("/", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log.count("import: 0 file(s)"), 2u);
}

TEST_F(BrowseImport, ADanglingLinkAtTheFreeNameIsNeverWrittenThrough) {
    touch(src / "a.txt", "payload");
    fs::create_symlink(base / "victim.txt", root / "Client" / "a.txt");
    auto names = import("/Client", {at("a.txt")});
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"a (2).txt"});
    EXPECT_FALSE(fs::exists(base / "victim.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "Client" / "a.txt"));
}

TEST_F(BrowseImport, AnInterruptedCopyLeavesNothingBehind) {
    touch(src / "first.txt", "small");
    touch(src / "second.txt", "small too");
    touch(src / "big.bin", std::string(1 << 20, 'b'));
    touch(src / "after.txt", "never copied");

    auto names = with_small_file_size_limit(
        [&] { return import("/Client", {at("first.txt"), at("second.txt"), at("big.bin"), at("after.txt")}); });

    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "No s'ha pogut copiar big.bin: File too large (os error 27)");
    // The copies made before the failure stay; no temporary or partial file is left.
    EXPECT_EQ(tree(root), (std::vector<std::string>{"Client/", "Client/first.txt", "Client/second.txt"}));
    EXPECT_EQ(read(root / "Client" / "second.txt"), "small too");
}

// A copy is made as an unnamed file where the file system offers one, else under a
// temporary name; both ways give the same names, contents and permissions, never write
// through a link at the free name, and leave nothing behind when a copy fails.
TEST_F(BrowseImport, BothWaysOfMakingACopy) {
    touch(src / "a.txt", "payload");
    ::chmod((src / "a.txt").c_str(), 0640);
    touch(src / "big.bin", std::string(1 << 20, 'b'));
    for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
        SCOPED_TRACE(mode == CopyMode::Unnamed ? "unnamed" : "temporary name");
        const fs::path dest = root / (mode == CopyMode::Unnamed ? "U" : "T");
        touch(dest / "a.txt", "old");
        fs::create_symlink(base / "victim.txt", dest / "a (2).txt");
        auto held = hold_folder(root, dest.filename().string());
        ASSERT_TRUE(held) << held.error();

        auto names = copy_into(*held, {at("a.txt"), at("a.txt")}, mode);
        ASSERT_TRUE(names) << names.error();
        EXPECT_EQ(*names, (std::vector<std::string>{"a (3).txt", "a (4).txt"}));
        EXPECT_EQ(read(dest / "a (4).txt"), "payload");
        EXPECT_EQ(fs::status(dest / "a (3).txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_FALSE(fs::exists(base / "victim.txt"));

        auto failed = with_small_file_size_limit([&] { return copy_into(*held, {at("big.bin")}, mode); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "No s'ha pogut copiar big.bin: File too large (os error 27)");
        EXPECT_EQ(tree(dest), (std::vector<std::string>{"a (2).txt@", "a (3).txt", "a (4).txt", "a.txt"}));
    }
}

TEST_F(BrowseImport, Refusals) {
    touch(root / "file.pdf");
    touch(src / "a.txt");
    fs::create_directory_symlink("../sync/Client", src / "back");
    fs::create_directory_symlink("../outside", root / "detour");
    struct Case {
        const char* into;
        std::string error;
    } cases[] = {
        {"/file.pdf", std::string(not_a_folder_text)},
        {"/missing", std::string(item_gone_text)},
        {"/../outside", std::string(invalid_path_text)},
        {"/detour", std::string(invalid_path_text)},
        {"/detour/back", std::string(invalid_path_text)},  // leaves the folder on the way
    };
    for (const auto& c : cases) {
        auto names = import(c.into, {at("a.txt")});
        ASSERT_FALSE(names) << c.into;
        EXPECT_EQ(names.error(), c.error) << c.into;
    }

    FolderLookup unreachable = [] {
        return Result<std::optional<FolderRef>>(fail("syncthing unreachable: not started"));
    };
    EXPECT_EQ(import_files(unreachable, pool, "", {at("a.txt")}).error(), "syncthing unreachable: not started");
    FolderLookup none = [] { return Result<std::optional<FolderRef>>(std::optional<FolderRef>{}); };
    EXPECT_EQ(import_files(none, pool, "", {at("a.txt")}).error(), no_folder_text);
    EXPECT_EQ(tree(root), (std::vector<std::string>{"Client/", "detour@", "file.pdf"}));
}

TEST_F(BrowseImport, ACopyCountsAsUnderWayFromTheMomentItIsQueued) {
    touch(src / "a.txt");
    TaskPool one{1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    one.spawn([released] { released.wait(); });  // the only blocking thread is busy

    ASSERT_EQ(imports_in_progress(), 0u);
    auto running = std::async(std::launch::async, [&] { return import_files(folder(), one, "/", {at("a.txt")}); });
    ASSERT_TRUE(test::wait_until([] { return imports_in_progress() == 1; }, std::chrono::seconds(10)));
    release.set_value();
    auto names = running.get();
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(imports_in_progress(), 0u);
}

// Dropped items come with absolute paths. A relative one would be read from wherever the
// program runs; it is skipped like any other item that is not an importable file.
TEST_F(BrowseImport, RelativeSourcesAreSkipped) {
    touch(src / "secret.txt", "not for the folder");
    const std::string relative = fs::relative(src / "secret.txt", fs::current_path()).string();
    ASSERT_TRUE(fs::is_regular_file(relative)) << relative;
    auto names = import("/Client", {relative, "secret.txt", "../../../../../../../../etc/passwd", at("secret.txt")});
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(tree(root / "Client"), std::vector<std::string>{"secret.txt"});
}

namespace {

// Writes `fill` over the whole file in place, as an editor or a download that rewrites the
// file does, keeping its size.
void rewrite_in_place(const fs::path& path, char fill) {
    const std::uint64_t size = fs::file_size(path);
    const std::string block(1 << 20, fill);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::uint64_t at = 0; at < size; at += block.size())
        ASSERT_GT(::pwrite(fd, block.data(), std::min<std::uint64_t>(block.size(), size - at), static_cast<off_t>(at)), 0);
    ::close(fd);
}

// Whether the file holds `size` bytes of one version only.
bool whole_version(const fs::path& path, std::uint64_t size) {
    const std::string content = read(path);
    return content.size() == size && content.find_first_not_of(content.front()) == std::string::npos;
}

}  // namespace

// A source rewritten while its bytes are read is copied again; when it is rewritten during
// the second copy too, it is not copied at all. Either way no copy of two versions is left
// or reported. The rewrite happens after the first block of a copy, where it tears it.
TEST_F(BrowseImport, AFileRewrittenDuringItsCopyIsNeverCopiedTorn) {
    const std::uint64_t size = copy_block_bytes + (1 << 20);
    struct Row {
        const char* name;
        int rewrites;  // of how many copies of the source the first block is followed by a rewrite
        bool copied;
    };
    const Row rows[] = {
        {"rewritten during the first copy", 1, true},
        {"rewritten during both copies", 2, false},
    };
    for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
        for (const Row& row : rows) {
            const std::string trace = fmt::format("{}, {}", row.name, mode == CopyMode::Unnamed ? "unnamed" : "temporary name");
            touch(src / "big.bin", std::string(size, 'a'));
            // Written long ago, so that the rewrite shows however coarse the file times are.
            const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (src / "big.bin").c_str(), long_ago, 0), 0);
            touch(src / "after.txt", "after");
            const fs::path dest = root / "Client";
            fs::remove_all(dest);
            fs::create_directories(dest);
            auto held = hold_folder(root, "Client");
            ASSERT_TRUE(held) << held.error();

            int copies = 0;
            std::uint64_t last = 0;
            char fill = 'a';
            auto observer = [&](std::uint64_t copied) {
                const bool first_block = copied <= last || last == 0;
                last = copied;
                if (!first_block || copied >= size) return;
                if (++copies <= row.rewrites) rewrite_in_place(src / "big.bin", fill = fill == 'a' ? 'b' : 'a');
            };
            auto names = copy_into(*held, {at("big.bin"), at("after.txt")}, mode, observer);
            if (row.copied) {
                ASSERT_TRUE(names) << trace << ": " << names.error();
                EXPECT_EQ(*names, (std::vector<std::string>{"big.bin", "after.txt"})) << trace;
                EXPECT_TRUE(whole_version(dest / "big.bin", size)) << trace;
                EXPECT_EQ(read(dest / "big.bin").front(), fill) << trace << ": the version read the second time";
            } else {
                ASSERT_FALSE(names) << trace;
                EXPECT_EQ(names.error(), "No s'ha pogut copiar big.bin: Resource temporarily unavailable (os error 11)")
                    << trace;
                EXPECT_TRUE(tree(dest).empty()) << trace << ": " << ::testing::PrintToString(tree(dest));
            }
        }
    }
}

// Whether the file holds a state that a writer rewriting it front to back, version v + 1
// over version v, passes through: v + 1 up to some byte, v from there on. A copy read while
// the writer was at work shows any other shape (v at the front and v + 1 behind it, or
// versions two apart).
bool state_of_the_writer(const fs::path& path, std::uint64_t size) {
    const std::string content = read(path);
    if (content.size() != size) return false;
    const std::size_t boundary = content.find_first_not_of(content.front());
    if (boundary == std::string::npos) return true;
    const char behind = content[boundary];
    return static_cast<unsigned char>(content.front() - behind) == 1 &&
           content.find_first_not_of(behind, boundary) == std::string::npos;
}

// A real writer that keeps rewriting the source in place while it is imported again and
// again: whatever the timing, each import either answers a copy of a state the file was
// in, or fails and leaves nothing.
TEST_F(BrowseImport, AFileUnderAWriterIsCopiedAsItWasOrNotAtAll) {
    const std::uint64_t size = 16 << 20;
    touch(src / "busy.bin", std::string(size, '\0'));
    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread writer([&] {
        for (char version = 1; !stop.load(); ++version) {
            rewrite_in_place(src / "busy.bin", version);
            ++rewrites;
        }
    });
    std::size_t copies = 0;
    for (int round = 0; round < 8; ++round) {
        auto names = import("/Client", {at("busy.bin")});
        if (names) {
            ASSERT_EQ(names->size(), 1u);
            EXPECT_TRUE(state_of_the_writer(root / "Client" / names->front(), size)) << names->front() << ": torn";
            ++copies;
        } else {
            EXPECT_EQ(names.error(), "No s'ha pogut copiar busy.bin: Resource temporarily unavailable (os error 11)");
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(rewrites.load(), 0);
    EXPECT_EQ(tree(root / "Client").size(), copies) << "a failed import left something";
}

namespace {

// The inotify instances this process holds, by descriptor.
std::vector<int> inotify_instances() {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == "anon_inode:inotify" && !error)
            out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// The inodes watched through the inotify instance at `fd`, as the kernel lists them.
std::vector<ino_t> watched_inodes(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::vector<ino_t> out;
    for (std::string line; std::getline(info, line);) {
        const auto at = line.find(" ino:");
        if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
            out.push_back(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
    return out;
}

ino_t inode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

}  // namespace

// Closing an inotify instance waits for the kernel to retire its watches, which costs
// milliseconds each time: an import of many small files must not pay that per file. One
// instance watches each source in turn while it is copied, and nothing once it is done.
TEST_F(BrowseImport, OneImportWatchesItsSourcesInTurnOnOneInstance) {
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    std::vector<std::string> sources;
    for (const auto& name : names) {
        touch(src / name, "content of " + name);
        sources.push_back(at(name.c_str()));
    }
    auto held = hold_folder(root, "Client");
    ASSERT_TRUE(held) << held.error();

    const std::vector<int> before = inotify_instances();
    int instance = -1;  // a second descriptor of the import's instance, kept open here
    std::vector<std::vector<ino_t>> watched;
    auto observer = [&](std::uint64_t) {
        if (instance < 0)
            for (int fd : inotify_instances())
                if (std::find(before.begin(), before.end(), fd) == before.end()) instance = ::dup(fd);
        watched.push_back(instance < 0 ? std::vector<ino_t>{} : watched_inodes(instance));
    };
    auto copied = copy_into(*held, sources, CopyMode::Unnamed, observer);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, names);
    ASSERT_GE(instance, 0) << "no inotify instance seen during the copy";
    std::vector<std::vector<ino_t>> expected;
    for (const auto& name : names) expected.push_back({inode(src / name)});
    EXPECT_EQ(watched, expected);
    EXPECT_EQ(watched_inodes(instance), std::vector<ino_t>{}) << "a watch outlived its copy";
    ::close(instance);
}

// One instance hears the writes to every source of an import: a write counts for the
// source it hit, never for another one copied before or after it. The second source is
// being copied when one of the three is rewritten (same size, so only the file times and
// the watch can tell); only a rewrite of that very source has it copied once more.
TEST_F(BrowseImport, AWriteCountsOnlyForTheSourceItHit) {
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    struct Row {
        std::size_t rewritten;
        std::vector<std::uint64_t> copies;  // the sizes of the copies made, in order
    } rows[] = {
        {0, {1000, 2000, 3000}},
        {1, {1000, 2000, 2000, 3000}},
        {2, {1000, 2000, 3000}},
    };
    for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
        for (const Row& row : rows) {
            const std::string trace =
                fmt::format("{} rewritten, {}", names[row.rewritten], mode == CopyMode::Unnamed ? "unnamed" : "temporary name");
            std::vector<std::string> sources;
            for (std::size_t i = 0; i < names.size(); ++i) {
                touch(src / names[i], std::string((i + 1) * 1000, 'a'));
                sources.push_back(at(names[i].c_str()));
            }
            auto held = empty_client();
            ASSERT_TRUE(held) << held.error();

            std::vector<std::uint64_t> copies;
            auto observer = [&](std::uint64_t copied) {
                copies.push_back(copied);
                if (copies.size() == 2) rewrite_in_place(src / names[row.rewritten], 'b');
            };
            auto copied = copy_into(*held, sources, mode, observer);
            ASSERT_TRUE(copied) << trace << ": " << copied.error();
            EXPECT_EQ(*copied, names) << trace;
            EXPECT_EQ(copies, row.copies) << trace;
            // Each copy holds the version its source had when it was read; the first source
            // was rewritten after its copy was made.
            for (std::size_t i = 0; i < names.size(); ++i) {
                const char fill = i == row.rewritten && i > 0 ? 'b' : 'a';
                EXPECT_EQ(read(root / "Client" / names[i]), std::string((i + 1) * 1000, fill)) << trace << ": " << names[i];
            }
        }
    }
}

// Many files are copied by a few threads side by side, yet the outcome is the one of a copy
// one file after another: the answer follows the sources, and of several sources with one
// name the first keeps it and the others get the next numbers in their order.
TEST_F(BrowseImport, ManyFilesAreNamedAsIfCopiedOneAfterAnother) {
    const std::vector<std::string> folders = {"a", "b", "c"};
    std::vector<std::string> sources, expected;
    for (std::size_t f = 0; f < folders.size(); ++f)
        for (int i = 0; i < 40; ++i) {
            const std::string name = fmt::format("f{:02}", i);
            touch(src / folders[f] / (name + ".txt"), fmt::format("{}-{}", folders[f], i));
            sources.push_back((src / folders[f] / (name + ".txt")).string());
            expected.push_back(f == 0 ? name + ".txt" : fmt::format("{} ({}).txt", name, f + 1));
        }
    auto names = import("/Client", sources);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, expected);
    for (std::size_t f = 0; f < folders.size(); ++f)
        for (int i = 0; i < 40; i += 13)
            EXPECT_EQ(read(root / "Client" / expected[f * 40 + i]), fmt::format("{}-{}", folders[f], i))
                << expected[f * 40 + i];
}

// A failure among many files ends the import as it would one file after another: it names
// the first source that failed, every source before it is copied, and no copy of a later
// source, nor any partial or temporary file, is left, whatever the other threads had under
// way.
TEST_F(BrowseImport, AFailureAmongManyFilesKeepsEveryCopyBeforeItAndNoneAfter) {
    std::vector<std::string> sources;
    for (int i = 0; i < 120; ++i) {
        if (i == 60 || i == 90) {
            const std::string big = i == 60 ? "big.bin" : "later.bin";
            touch(src / big, std::string(1 << 20, 'b'));
            sources.push_back(at(big.c_str()));
        }
        const std::string name = fmt::format("f{:03}.txt", i);
        touch(src / name, name);
        sources.push_back(at(name.c_str()));
    }
    auto names = with_small_file_size_limit([&] { return import("/Client", sources); });
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "No s'ha pogut copiar big.bin: File too large (os error 27)");
    for (int i = 0; i < 60; ++i) {
        const std::string name = fmt::format("f{:03}.txt", i);
        ASSERT_TRUE(fs::exists(root / "Client" / name)) << name;
        EXPECT_EQ(read(root / "Client" / name), name);
    }
    for (const std::string& name : tree(root / "Client")) {
        EXPECT_EQ(name.size(), 8u) << "a temporary, partial or numbered copy was left: " << name;
        EXPECT_EQ(read(root / "Client" / name), name);
    }
    EXPECT_EQ(tree(root / "Client").size(), 60u) << "copies of sources after the failure were left";
}

// Camera folders dropped together: each holds IMG_0001.jpg … IMG_0100.jpg, and the second
// folder's IMG_0050.jpg cannot be copied. One copy after another leaves the first folder's
// files and the second folder's first 49 (numbered 2) and nothing else, in either way of
// making copies: the third folder's files come after the failure in the sources, however
// early a thread may have copied them.
TEST_F(BrowseImport, AFailureLeavesNoCopyOfALaterSourceWhateverItsName) {
    const std::vector<std::string> cameras = {"A", "B", "C"};
    std::vector<std::string> sources;
    for (const std::string& camera : cameras)
        for (int i = 1; i <= 100; ++i) {
            const fs::path file = src / camera / fmt::format("IMG_{:04}.jpg", i);
            const bool failing = camera == "B" && i == 50;
            touch(file, failing ? std::string(1 << 20, 'b') : fmt::format("{}{}", camera, i));
            sources.push_back(file.string());
        }
    std::vector<std::string> expected;
    for (int i = 1; i <= 100; ++i) expected.push_back(fmt::format("IMG_{:04}.jpg", i));
    for (int i = 1; i < 50; ++i) expected.push_back(fmt::format("IMG_{:04} (2).jpg", i));
    std::sort(expected.begin(), expected.end());

    for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
        SCOPED_TRACE(mode == CopyMode::Unnamed ? "unnamed" : "temporary name");
        auto held = empty_client();
        ASSERT_TRUE(held) << held.error();
        auto names = with_small_file_size_limit([&] { return copy_into(*held, sources, mode); });
        ASSERT_FALSE(names);
        EXPECT_EQ(names.error(), "No s'ha pogut copiar IMG_0050.jpg: File too large (os error 27)");
        EXPECT_EQ(tree(root / "Client"), expected);
        EXPECT_EQ(read(root / "Client" / "IMG_0049 (2).jpg"), "B49");
        EXPECT_EQ(read(root / "Client" / "IMG_0100.jpg"), "A100");
    }
}

// A name that a source meets is the one it would meet one copy after another, also when an
// earlier source of another name took it: of a large a.pdf, a small a.pdf and an "a (2).pdf",
// the small one becomes "a (2).pdf", so the third finds that taken. The many files after
// them have the import copy side by side, more of them than may wait for their names while
// the large file is copied.
TEST_F(BrowseImport, NumberedNamesAreTakenInSourceOrder) {
    touch(src / "x" / "a.pdf", std::string(copy_block_bytes * 2, 'x'));
    touch(src / "y" / "a.pdf", "y");
    touch(src / "z" / "a (2).pdf", "z");
    std::vector<std::string> sources = {(src / "x" / "a.pdf").string(), (src / "y" / "a.pdf").string(),
                                        (src / "z" / "a (2).pdf").string()};
    std::vector<std::string> expected = {"a.pdf", "a (2).pdf", "a (2) (2).pdf"};
    for (int i = 0; i < 150; ++i) {
        const std::string name = fmt::format("p{:03}.txt", i);
        touch(src / name, name);
        sources.push_back(at(name.c_str()));
        expected.push_back(name);
    }
    for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
        SCOPED_TRACE(mode == CopyMode::Unnamed ? "unnamed" : "temporary name");
        auto held = empty_client();
        ASSERT_TRUE(held) << held.error();
        auto names = copy_into(*held, sources, mode);
        ASSERT_TRUE(names) << names.error();
        EXPECT_EQ(*names, expected);
        EXPECT_EQ(fs::file_size(root / "Client" / "a.pdf"), copy_block_bytes * 2);
        EXPECT_EQ(read(root / "Client" / "a (2).pdf"), "y");
        EXPECT_EQ(read(root / "Client" / "a (2) (2).pdf"), "z");
        EXPECT_EQ(tree(root / "Client").size(), expected.size());
    }
}
