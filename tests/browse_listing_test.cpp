/*
 * Tests the folder listing, which merges what is on disk with the paths the sync engine reports in
 * an Exceptions value and yields sorted Entry records, each with a LocalState. It also tests the
 * per-file lookup check_file. Each listing test builds a temporary tree and keys the Exceptions
 * sets by server paths under the prefix given to list_directory. It then compares the result row
 * by row through expect_entries. Passing no_checks as the FileCheck turns any per-file lookup into
 * a failure, which proves the listing settled every state from the sets alone.
 */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/listing.h"
#include "common/engine_fixture.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;
using Kind = LocalState::Kind;

namespace korvanel::browse {
// Lives in the type's own namespace so GoogleTest finds it by argument-dependent lookup and prints
// a mismatched LocalState as its JSON form rather than as raw bytes.
void PrintTo(const LocalState& state, std::ostream* os) { *os << state.to_json().dump(); }
}  // namespace korvanel::browse

namespace {

using korvanel::test::touch;

// Expectations compare against this same value, so pending uploads, and folders holding them, must
// come back equal to it.
const LocalState uploading = LocalState::of(Kind::Uploading);

struct Expected {
    std::string name;
    bool is_dir;
    bool incoming;
    LocalState local;
};

// The size check is an ASSERT so a short result stops the test before got[i] is read out of range;
// rows match by index, so want must already be in the listing's sort order. Paths are prefix,
// slash, name: "/Client" and "b.txt" give "/Client/b.txt", and an empty prefix gives "/b.txt".
void expect_entries(const std::vector<Entry>& got, const std::vector<Expected>& want, std::string_view prefix) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].path, std::string(prefix) + "/" + want[i].name);
        EXPECT_EQ(got[i].is_dir, want[i].is_dir);
        EXPECT_EQ(got[i].incoming, want[i].incoming);
        EXPECT_EQ(got[i].local, want[i].local);
    }
}

// Answers Unknown after recording the failure so the listing can finish and the remaining
// expectations still report.
FileCheck no_checks() {
    return [](const std::string& path) -> LocalState {
        ADD_FAILURE() << "unexpected check of " << path;
        return LocalState::of(Kind::Unknown);
    };
}

}  // namespace

TEST(BrowseListing, DiskItemsGetTheirStatesAndSort) {
    test::TempDir dir{"browse-listing"};
    const fs::path d = dir.path() / "Client";
    // The expected rows keep thumbs.db and Desktop.ini but drop .hidden, Thumbs.db and
    // desktop.ini, so hidden names are matched with their exact case.
    for (const char* name : {"b.txt", "A.txt", "\xC3\x89s.txt", "down.pdf", "queued.pdf", "up.pdf", "err.pdf",
                             "x.sync-conflict-20240101-000000-ABCDEFG.txt", "thumbs.db", "Desktop.ini", ".hidden",
                             "Thumbs.db", "desktop.ini"})
        touch(d / name);
    // Folders whose only content carries a state: z is expected to show the upload state of a file
    // two levels down, and busy and broken the states of their children.
    touch(d / "z" / "deep" / "f.txt");
    touch(d / "busy" / "f.txt");
    touch(d / "broken" / "f.txt");
    touch(d / "own-error" / "f.txt");
    // An empty folder with nothing in the sets comes back Synced here, where the view is complete;
    // compare emptydir in the incomplete-view test.
    fs::create_directories(d / "plain");
    fs::create_directories(d / "dir.sync-conflict-20240101-000000-ABCDEFG");
    // A link to a folder; it is expected as a non-folder whose size is the length of its own link
    // text.
    fs::create_directory_symlink("z", d / "ldir");

    Exceptions ex;
    const std::string p = "/Client";
    ex.downloading.insert(p + "/down.pdf");
    ex.downloading.insert(p + "/x.sync-conflict-20240101-000000-ABCDEFG.txt");  // conflict wins
    ex.queued.insert(p + "/queued.pdf");
    ex.queued.insert(p + "/busy/f.txt");
    ex.to_upload.insert(p + "/up.pdf");
    ex.to_upload.insert(p + "/z/deep/f.txt");
    ex.errors[p + "/err.pdf"] = ErrorKind::DiskFull;
    ex.errors[p + "/broken/f.txt"] = ErrorKind::TooLong;
    ex.errors[p + "/own-error"] = ErrorKind::Permission;

    // Arguments: the disk folder, the server prefix the sets are keyed under, the sets, the state
    // used for uploads, and the per-file check.
    auto listed = list_directory(d, p, ex, uploading, no_checks());
    ASSERT_TRUE(listed) << listed.error();
    // Folders come first, then files, each in case-insensitive name order, so A.txt precedes b.txt
    // and Desktop.ini precedes down.pdf.
    expect_entries(*listed,
                   {
                       {"broken", true, false, LocalState::error(ErrorKind::TooLong)},
                       {"busy", true, false, LocalState::of(Kind::Queued)},
                       {"dir.sync-conflict-20240101-000000-ABCDEFG", true, false, LocalState::of(Kind::Conflict)},
                       {"own-error", true, false, LocalState::error(ErrorKind::Permission)},
                       {"plain", true, false, LocalState::of(Kind::Synced)},
                       {"z", true, false, uploading},
                       {"A.txt", false, false, LocalState::of(Kind::Synced)},
                       {"b.txt", false, false, LocalState::of(Kind::Synced)},
                       {"Desktop.ini", false, false, LocalState::of(Kind::Synced)},
                       {"down.pdf", false, false, LocalState::of(Kind::Downloading)},
                       {"err.pdf", false, false, LocalState::error(ErrorKind::DiskFull)},
                       {"ldir", false, false, LocalState::of(Kind::Synced)},  // a link is listed as a file
                       {"queued.pdf", false, false, LocalState::of(Kind::Queued)},
                       {"thumbs.db", false, false, LocalState::of(Kind::Synced)},
                       {"up.pdf", false, false, uploading},
                       {"x.sync-conflict-20240101-000000-ABCDEFG.txt", false, false, LocalState::of(Kind::Conflict)},
                       {"\xC3\x89s.txt", false, false, LocalState::of(Kind::Synced)},  // É sorts after a-z
                   },
                   p);
    for (const Entry& e : *listed) {
        if (e.is_dir) {
            EXPECT_EQ(e.size, 0u) << e.name;
        }
        if (e.name == "ldir") {
            EXPECT_EQ(e.size, 1u);  // the link's own size ("z")
        }
        if (e.name == "b.txt") {
            EXPECT_EQ(e.size, 1u);
        }
    }
}

TEST(BrowseListing, IncomingItems) {
    test::TempDir dir{"browse-incoming"};
    touch(dir.path() / "here.pdf");
    Exceptions ex;
    ex.downloading.insert("/here.pdf");         // on disk: listed once, as the disk item
    ex.downloading.insert("/arriving.pdf");
    ex.downloading.insert("/other/deeper.pdf");  // another folder
    ex.queued.insert("/arriving.pdf");           // already listed from the downloading set
    // Being in directories as well as in queued makes NewDir an incoming folder, listed first with
    // isDir true.
    ex.queued.insert("/NewDir");
    ex.directories.insert("/NewDir");
    ex.queued.insert("/.hidden");
    ex.queued.insert("/Thumbs.db");
    ex.queued.insert("/c.sync-conflict-1.txt");  // no conflict test for incoming items

    auto listed = list_directory(dir.path(), "", ex, uploading, no_checks());
    ASSERT_TRUE(listed) << listed.error();
    // arriving.pdf is in both downloading and queued yet appears once, as Downloading; here.pdf is
    // on disk, so it is not incoming but still takes its Downloading state.
    expect_entries(*listed,
                   {
                       {"NewDir", true, true, LocalState::of(Kind::Queued)},
                       {"arriving.pdf", false, true, LocalState::of(Kind::Downloading)},
                       {"c.sync-conflict-1.txt", false, true, LocalState::of(Kind::Queued)},
                       {"here.pdf", false, false, LocalState::of(Kind::Downloading)},
                   },
                   "");
    // Incoming rows have nothing on disk to measure, so size and modification time stay 0.
    for (const Entry& e : *listed)
        if (e.incoming) {
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.modified_ms, 0u);
        }

    // Index 1 is arriving.pdf in the sorted result; the JSON uses camelCase keys, and the local
    // state carries only its kind when there is no error.
    EXPECT_EQ((*listed)[1].to_json().dump(),
              R"({"name":"arriving.pdf","path":"/arriving.pdf","isDir":false,"size":0,"modifiedMs":0,)"
              R"("incoming":true,"local":{"kind":"downloading"}})");
}

TEST(BrowseListing, ModificationTimes) {
    test::TempDir dir{"browse-mtime"};
    touch(dir.path() / "recent");
    touch(dir.path() / "ancient");
    // UTIME_OMIT leaves the access time unchanged; the second element sets the modification time
    // as whole seconds plus nanoseconds.
    struct timespec recent[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
    // A time before the epoch, which the listing is expected to report as 0.
    struct timespec ancient[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "recent").c_str(), recent, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "ancient").c_str(), ancient, 0), 0);

    auto listed = list_directory(dir.path(), "", Exceptions{}, uploading, no_checks());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // ancient sorts before recent by name, so the indices are fixed.
    EXPECT_EQ((*listed)[0].name, "ancient");
    EXPECT_EQ((*listed)[0].modified_ms, 0u);
    // 1700000000 s and 987654321 ns give 1700000000 × 1000 + 987 = 1700000000987 ms; the
    // sub-millisecond part is dropped, not rounded.
    EXPECT_EQ((*listed)[1].modified_ms, 1700000000987u);
}

// With an incomplete view the listing asks the FileCheck about files the sets do not settle, but
// at most 300 of them per listing.
TEST(BrowseListing, IncompleteViewSettlesAtMost300Files) {
    test::TempDir dir{"browse-checks"};
    // 302 files and one empty folder; f0 is settled by the sets, which leaves 301 files for the
    // check.
    for (int i = 0; i < 302; ++i) touch(dir.path() / ("f" + std::to_string(i)));
    fs::create_directories(dir.path() / "emptydir");
    Exceptions ex;
    ex.incomplete = true;
    ex.queued.insert("/f0");  // known from the view: never checked

    std::set<std::string> checked;
    // Records each path and fails if one is asked about twice; every checked file comes back
    // Synced.
    FileCheck check = [&](const std::string& path) {
        EXPECT_TRUE(checked.insert(path).second) << "checked twice: " << path;
        return LocalState::of(Kind::Synced);
    };
    auto listed = list_directory(dir.path(), "", ex, uploading, check);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(checked.size(), 300u);
    EXPECT_EQ(checked.count("/f0"), 0u);
    std::size_t unknown = 0;
    for (const Entry& e : *listed) {
        // In an incomplete view an empty folder is not assumed synced, so it is expected as
        // Unknown, unlike plain in the first test.
        if (e.name == "emptydir") {
            EXPECT_EQ(e.local, LocalState::of(Kind::Unknown));
        }
        if (!e.is_dir && e.local.kind == Kind::Unknown) {
            ++unknown;
            EXPECT_EQ(checked.count(e.path), 0u);
        }
    }
    EXPECT_EQ(unknown, 1u);  // 301 unsettled files, 300 tried
}

TEST(BrowseListing, EmptyAndUnreadable) {
    test::TempDir dir{"browse-empty"};
    auto empty = list_directory(dir.path(), "", Exceptions{}, uploading, no_checks());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(to_json(*empty).dump(), "[]");

    touch(dir.path() / "file");
    // A regular file given as the folder is an error carrying unreadable_folder_text, not an empty
    // listing.
    auto not_dir = list_directory(dir.path() / "file", "/file", Exceptions{}, uploading, no_checks());
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), unreadable_folder_text);
}

// Each case gives check_file one canned answer or a failed request, plus the server device id if
// any. A failed request yields Unknown. Versions are compared as JSON values, so integer 1 and
// float 1.0 differ, and any difference or a non-object side yields Queued. Equal versions yield
// Synced. With no versions, the result is Synced if the server device is listed in availability,
// and otherwise the state passed as the last argument.
TEST(BrowseListing, CheckFileReadsTheEngineRecord) {
    struct Case {
        const char* what;
        std::optional<Json> answer;  // none: the request fails
        std::optional<std::string> server;
        LocalState expected;
    } cases[] = {
        {"request fails", std::nullopt, std::string("SRV"), LocalState::of(Kind::Unknown)},
        {"versions differ",
         Json{{"local", {{"version", {{{"id", "A"}, {"value", 1}}}}}},
              {"global", {{"version", {{{"id", "A"}, {"value", 2}}}}}}},
         std::string("SRV"), LocalState::of(Kind::Queued)},
        {"integer and float never equal", Json{{"local", {{"version", 1}}}, {"global", {{"version", 1.0}}}},
         std::nullopt, LocalState::of(Kind::Queued)},
        {"one side missing", Json{{"local", {{"version", 1}}}, {"global", "not an object"}}, std::nullopt,
         LocalState::of(Kind::Queued)},
        {"equal, no server device", Json{{"local", {{"version", {1, 2}}}}, {"global", {{"version", {1, 2}}}}},
         std::nullopt, LocalState::of(Kind::Synced)},
        {"both absent, server holds it", Json{{"availability", {{{"id", "SRV"}}}}}, std::string("SRV"),
         LocalState::of(Kind::Synced)},
        {"server does not hold it", Json{{"availability", {{{"id", "OTHER"}}, {{"id", 5}}}}}, std::string("SRV"),
         LocalState::of(Kind::WaitingUpload)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> requests;
        // Stands in for the engine lookup: it records each request target, then fails or returns
        // the case's answer.
        Peek peek = [&](const std::string& target) -> Result<Json> {
            requests.push_back(target);
            if (!c.answer) return fail("syncthing returned 404 Not Found");
            return *c.answer;
        };
        EXPECT_EQ(check_file(peek, "fid", c.server, "//Client A/factura 1.pdf", LocalState::of(Kind::WaitingUpload)),
                  c.expected)
            << c.what;
        // Exactly one request per call: leading slashes are dropped and the rest is
        // percent-encoded as one query value after the folder id, so spaces become %20 and the
        // inner slash %2F.
        EXPECT_EQ(requests, std::vector<std::string>{"/rest/db/file?folder=fid&file=Client%20A%2Ffactura%201.pdf"})
            << c.what;
    }
}
