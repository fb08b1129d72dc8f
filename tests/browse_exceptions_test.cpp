/*
 * Tests the digest that exceptions() builds from the engine's need, remote need and folder error
 * lists. It fetches them through a Peek callback, which ScriptedEngine fakes from canned JSON
 * while recording each request. The digest holds path sets (downloading, queued, directories,
 * to_upload), an error map and an incomplete flag. state_of and state_under turn it into the
 * LocalState of one path or of everything below a directory. error_kind maps engine error text to
 * an ErrorKind, and LocalState serializes to JSON.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse/exceptions.h"

using namespace korvanel;
using namespace korvanel::browse;
using Kind = LocalState::Kind;

namespace korvanel::browse {
// Lets gtest print a LocalState as its JSON when an expectation on it fails.
void PrintTo(const LocalState& state, std::ostream* os) { *os << state.to_json().dump(); }
}  // namespace korvanel::browse

namespace {

// Engine answers keyed by the request path without its query; a missing key fails like an
// engine that answered 404. Every request is recorded with its query.
struct ScriptedEngine {
    std::map<std::string, Json> answers;
    std::vector<std::string> requests;

    Peek peek() {
        return [this](const std::string& target) -> Result<Json> {
            requests.push_back(target);
            // Without a '?' find gives npos, and substr keeps the whole target as the key.
            std::string path = target.substr(0, target.find('?'));
            auto it = answers.find(path);
            if (it == answers.end()) return fail("syncthing returned 404 Not Found");
            return it->second;
        };
    }
};

// Builds count objects named prefix plus index, e.g. items(3, "u") gives u0, u1, u2; a count of
// zero gives an empty array.
Json items(std::size_t count, const std::string& prefix) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"name", prefix + std::to_string(i)}});
    return list;
}

// Passed to state_of and state_under as the state to report for paths in to_upload, so the
// expectations below compare against this same value.
const LocalState uploading = LocalState::of(Kind::Uploading);

}  // namespace

// Shows how each entry is digested: names gain a leading slash and backslashes become slashes, and
// entries with no name or that are not objects are dropped. Entries from "rest" join the queued
// set. Only the type strings FILE_INFO_TYPE_DIRECTORY and DIRECTORY mark a directory, not a
// number.
TEST(BrowseExceptions, DigestsTheThreeLists) {
    ScriptedEngine engine;
    engine.answers["/rest/db/need"] = {
        {"progress", Json::array({{{"name", "a/now.pdf"}, {"type", "FILE_INFO_TYPE_FILE"}}})},
        {"queued", Json::array({{{"name", "a\\later.pdf"}}, {{"noname", 1}}, "junk"})},
        {"rest", Json::array({{{"name", "Dir"}, {"type", "FILE_INFO_TYPE_DIRECTORY"}},
                              {{"name", "caps"}, {"type", "DIRECTORY"}},
                              {{"name", "numeric"}, {"type", 1}}})},
    };
    engine.answers["/rest/db/remoteneed"] = {{"files", Json::array({{{"name", "up/x.txt"}}, {{"name", "up"}}})}};
    // The entry without a path is dropped, and the one without an error text is classed Other.
    engine.answers["/rest/folder/errors"] = {
        {"errors", Json::array({{{"path", "bad/one"}, {"error", "open: Permission denied"}},
                                {{"path", "bad/two"}},
                                {{"error", "no path"}},
                                {{"path", "bad/one"}, {"error", "file name too long"}}})}};

    Exceptions ex = exceptions(engine.peek(), "folder-1", std::string("SERVER-ID"));

    // The three requests go in this order, the remote one carrying the server device; each list
    // request asks for page 1 of 2000 entries.
    EXPECT_EQ(engine.requests, (std::vector<std::string>{
                                   "/rest/db/need?folder=folder-1&page=1&perpage=2000",
                                   "/rest/db/remoteneed?folder=folder-1&device=SERVER-ID&page=1&perpage=2000",
                                   "/rest/folder/errors?folder=folder-1",
                               }));
    EXPECT_FALSE(ex.incomplete);
    EXPECT_EQ(ex.downloading.items(), std::vector<std::string>{"/a/now.pdf"});
    EXPECT_EQ(ex.queued.items(), (std::vector<std::string>{"/a/later.pdf", "/Dir", "/caps", "/numeric"}));
    EXPECT_EQ(ex.directories.items(), (std::vector<std::string>{"/Dir", "/caps"}));
    EXPECT_EQ(ex.to_upload.items(), (std::vector<std::string>{"/up/x.txt", "/up"}));
    ASSERT_EQ(ex.errors.size(), 2u);
    EXPECT_EQ(ex.errors.at("/bad/one"), ErrorKind::TooLong);  // the later entry wins
    EXPECT_EQ(ex.errors.at("/bad/two"), ErrorKind::Other);
}

// A list whose named entries reach the page size of 2000 may be cut short, so the digest is marked
// incomplete, as it is when the need list fails. No case answers /rest/folder/errors, yet the
// first stays complete, so a failed error list does not mark it.
TEST(BrowseExceptions, Completeness) {
    struct Case {
        const char* what;
        std::size_t progress, queued, rest, remote;
        bool need_answers;
        bool incomplete;
    } cases[] = {
        {"1999 over three parts", 999, 500, 500, 0, true, false},
        {"2000 over three parts", 1000, 500, 500, 0, true, true},
        {"2000 in the remote need list", 1, 0, 0, 2000, true, true},
        {"need list fails", 0, 0, 0, 0, false, true},
    };
    for (const auto& c : cases) {
        ScriptedEngine engine;
        if (c.need_answers) {
            Json need = {{"progress", items(c.progress, "p")}, {"queued", items(c.queued, "q")},
                         {"rest", items(c.rest, "r")}};
            need["rest"].push_back({{"unnamed", true}});  // neither counted nor kept
            engine.answers["/rest/db/need"] = need;
        }
        engine.answers["/rest/db/remoteneed"] = {{"files", items(c.remote, "u")}};
        Exceptions ex = exceptions(engine.peek(), "f", std::string("S"));
        EXPECT_EQ(ex.incomplete, c.incomplete) << c.what;
        // With a failed need list both sets are empty, matching the zero counts of that case.
        EXPECT_EQ(ex.downloading.size() + ex.queued.size(), c.progress + c.queued + c.rest) << c.what;
    }
}

// Without a server device the remote need list is never asked for: only need and errors are
// requested, and its canned answer goes unused.
TEST(BrowseExceptions, NoServerDeviceNoRemoteRequest) {
    ScriptedEngine engine;
    engine.answers["/rest/db/need"] = Json::object();
    engine.answers["/rest/db/remoteneed"] = {{"files", items(3, "u")}};
    Exceptions ex = exceptions(engine.peek(), "f", std::nullopt);
    EXPECT_EQ(engine.requests.size(), 2u);
    EXPECT_TRUE(ex.to_upload.empty());
    EXPECT_FALSE(ex.incomplete);
}

// Matching ignores case. Text naming both an invalid name and a denied permission is classed
// InvalidName, so that check wins; unmatched or empty text is Other.
TEST(BrowseExceptions, ErrorKinds) {
    struct Case {
        std::string message;
        ErrorKind kind;
    } cases[] = {
        {"", ErrorKind::Other},
        {"Permission denied", ErrorKind::Permission},
        {"open x: OPERATION NOT PERMITTED", ErrorKind::Permission},
        {"Access is denied.", ErrorKind::Permission},
        {"invalid name; permission denied", ErrorKind::InvalidName},
        {"name is reserved on Windows", ErrorKind::InvalidName},
        {"filename too long", ErrorKind::TooLong},
        {"write: No space left on device", ErrorKind::DiskFull},
        {"the file is being used by another process", ErrorKind::InUse},
        {"file is locked", ErrorKind::InUse},
        {"connection reset", ErrorKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(error_kind(c.message), c.kind) << c.message;

    // An error state carries its reason in camel case; other states carry only their kind.
    EXPECT_EQ(LocalState::error(ErrorKind::DiskFull).to_json().dump(), R"({"kind":"error","reason":"diskFull"})");
    EXPECT_EQ(LocalState::of(Kind::WaitingUpload).to_json().dump(), R"({"kind":"waitingUpload"})");
}

// For the same path an error outranks downloading, and a path in no list gets no state.
TEST(BrowseExceptions, StateOfAndUnder) {
    Exceptions ex;
    ex.errors["/both"] = ErrorKind::InUse;
    ex.downloading.insert("/both");
    ex.downloading.insert("/d/sub/file");
    ex.downloading.insert("/self");
    ex.queued.insert("/q/file");
    ex.to_upload.insert("/u/deep/file");
    ex.errors["/e/x"] = ErrorKind::Permission;

    struct OfCase {
        std::string path;
        std::optional<LocalState> state;
    } of_cases[] = {
        {"/both", LocalState::error(ErrorKind::InUse)},
        {"/d/sub/file", LocalState::of(Kind::Downloading)},
        {"/q/file", LocalState::of(Kind::Queued)},
        {"/u/deep/file", uploading},
        {"/elsewhere", std::nullopt},
    };
    for (const auto& c : of_cases) EXPECT_EQ(ex.state_of(c.path, uploading), c.state) << c.path;

    // state_under looks only at entries strictly below the directory, with or without its trailing
    // slash; with none below it answers Synced, or Unknown when the digest is incomplete.
    struct UnderCase {
        std::string dir;
        LocalState complete;
        LocalState incomplete;
    } under_cases[] = {
        {"/d", LocalState::of(Kind::Downloading), LocalState::of(Kind::Downloading)},
        {"/d/", LocalState::of(Kind::Downloading), LocalState::of(Kind::Downloading)},
        {"/q", LocalState::of(Kind::Queued), LocalState::of(Kind::Queued)},
        {"/u", uploading, uploading},
        {"/e", LocalState::error(ErrorKind::Permission), LocalState::error(ErrorKind::Permission)},
        {"/self", LocalState::of(Kind::Synced), LocalState::of(Kind::Unknown)},  // its own entry never counts
        {"/s", LocalState::of(Kind::Synced), LocalState::of(Kind::Unknown)},     // /self is not below /s/
    };
    for (const auto& c : under_cases) {
        ex.incomplete = false;
        EXPECT_EQ(ex.state_under(c.dir, uploading), c.complete) << c.dir;
        ex.incomplete = true;
        EXPECT_EQ(ex.state_under(c.dir, uploading), c.incomplete) << c.dir << " (incomplete)";
    }
    // With several errors below, any of their codes will do.
    LocalState root = ex.state_under("/", uploading);
    // The root has both error paths below it, /both and /e/x.
    EXPECT_EQ(root.kind, Kind::Error);
    EXPECT_TRUE(root.reason == ErrorKind::InUse || root.reason == ErrorKind::Permission);
}
