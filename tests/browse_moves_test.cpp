/*
 * Tests moving files inside a synced folder in two steps. plan_moves takes server-style source
 * paths and a destination folder and answers MovePlan pairs with free target names, touching
 * nothing on disk. execute_moves then carries out a plan in order, stopping at the first refusal
 * and keeping the moves already made. The fixture builds a canonical root with same-named files in
 * several folders, already numbered names, and links that stay inside the tree, leave it, or leave
 * and come back. The last test runs moves, imports and trashing as the user nobody against a
 * folder that can be written but not listed.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/beneath.h"
#include "browse/import.h"
#include "browse/moves.h"
#include "browse/paths.h"
#include "browse/trash.h"
#include "common/engine_fixture.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;

namespace korvanel::browse {
// Lets GoogleTest print a mismatched MovePlan as JSON.
void PrintTo(const MovePlan& move, std::ostream* os) { *os << move.to_json().dump(); }
}  // namespace korvanel::browse

namespace {

using korvanel::test::touch;
using korvanel::test::read;

class BrowseMoves : public ::testing::Test {
protected:
    void SetUp() override {
        // root sits under the canonical temp path, so no link lies above the tree and only the
        // links made below are in play.
        root = fs::canonical(dir.path()) / "sync";
        touch(root / "A" / "doc.pdf", "from A");
        touch(root / "B" / "doc.pdf", "from B");
        // C already holds x.pdf and x (2).pdf, so new x.pdf targets there start at x (3).pdf.
        touch(root / "C" / "x.pdf");
        touch(root / "C" / "x (2).pdf");
        touch(root / "D" / "x.pdf", "from D");
        touch(root / "E" / "x.pdf", "from E");
        touch(root / "top.pdf");
        fs::create_directories(root / "A" / "sub");
        // A link that stays inside the tree; away.pdf leaves it, and detour leaves the root and
        // comes back into C.
        fs::create_symlink("../B/doc.pdf", root / "A" / "link.pdf");
        touch(dir.path() / "outside.pdf");
        fs::create_symlink("../../outside.pdf", root / "A" / "away.pdf");
        // A way out of the folder and back into it.
        fs::create_directories(dir.path() / "elsewhere");
        fs::create_directory_symlink("../sync/C", dir.path() / "elsewhere" / "back");
        fs::create_directory_symlink("../elsewhere", root / "detour");
    }

    test::TempDir dir{"browse-moves"};
    fs::path root;
};

}  // namespace

TEST_F(BrowseMoves, Planning) {
    using Plan = std::vector<MovePlan>;
    // An empty error means the case must succeed with exactly that plan; otherwise it must fail
    // with that text.
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::string into;
        Plan plan;           // when it succeeds
        std::string error;   // when it fails
    } cases[] = {
        {"same name from two folders", {"/A/doc.pdf", "B\\doc.pdf"}, "/C",
         Plan{{"/A/doc.pdf", "/C/doc.pdf"}, {"/B/doc.pdf", "/C/doc (2).pdf"}}},
        {"numbers after the ones taken", {"/D/x.pdf", "/E/x.pdf"}, "C",
         Plan{{"/D/x.pdf", "/C/x (3).pdf"}, {"/E/x.pdf", "/C/x (4).pdf"}}},
        {"already there", {"/C/x.pdf", "/C/x (2).pdf"}, "/C/", Plan{}},
        {"nothing to move", {}, "/C", Plan{}},
        {"into the root", {"/A/doc.pdf"}, "/", Plan{{"/A/doc.pdf", "/doc.pdf"}}},
        {"into the root, empty text", {"/A/doc.pdf"}, "", Plan{{"/A/doc.pdf", "/doc.pdf"}}},
        {"trailing slash on the destination", {"/A/doc.pdf"}, "/C/", Plan{{"/A/doc.pdf", "/C/doc.pdf"}}},
        {"one source twice", {"/A/doc.pdf", "/A/doc.pdf"}, "/C",
         Plan{{"/A/doc.pdf", "/C/doc.pdf"}, {"/A/doc.pdf", "/C/doc (2).pdf"}}},
        {"a link keeps its own name", {"/A/link.pdf"}, "/C", Plan{{"/A/link.pdf", "/C/link.pdf"}}},
        {"a link already in the destination", {"/A/link.pdf"}, "/A", Plan{}},
        {"a folder among the sources", {"/A/doc.pdf", "/A/sub"}, "/C", {}, std::string(only_files_move_text)},
        {"a source that is gone", {"/A/doc.pdf", "/A/gone.pdf"}, "/C", {}, std::string(item_gone_text)},
        {"a link out of the folder", {"/A/away.pdf"}, "/C", {}, std::string(invalid_path_text)},
        {"a dot-dot source", {"/A/../top.pdf"}, "/C", {}, std::string(invalid_path_text)},
        {"a destination that is a file", {"/A/doc.pdf"}, "/top.pdf", {}, std::string(not_a_folder_text)},
        {"a destination that is gone", {"/A/doc.pdf"}, "/Z", {}, std::string(item_gone_text)},
        {"a destination reached by way of the outside", {"/A/doc.pdf"}, "/detour/back", {},
         std::string(invalid_path_text)},
    };
    // Sources and the destination are accepted with or without a leading slash and with
    // backslashes. Targets already planned count as taken, and items already in the destination
    // are left out of the plan. A single bad source or destination fails the whole plan.
    for (const auto& c : cases) {
        auto planned = plan_moves(root, c.paths, c.into);
        if (c.error.empty()) {
            ASSERT_TRUE(planned) << c.what << ": " << planned.error();
            EXPECT_EQ(*planned, c.plan) << c.what;
        } else {
            ASSERT_FALSE(planned) << c.what;
            EXPECT_EQ(planned.error(), c.error) << c.what;
        }
    }
    // Planning moves nothing.
    EXPECT_EQ(read(root / "A" / "doc.pdf"), "from A");
    EXPECT_FALSE(fs::exists(root / "C" / "doc.pdf"));
    EXPECT_EQ(to_json(Plan{{"/a", "/b"}}).dump(), R"([{"from":"/a","to":"/b"}])");
}

TEST_F(BrowseMoves, CarryingOutAPlan) {
    test::LogCapture log;
    auto plan = plan_moves(root, {"/A/link.pdf", "/A/doc.pdf", "/B/doc.pdf"}, "/C");
    ASSERT_TRUE(plan) << plan.error();
    auto moved = execute_moves(root, *plan);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 3u);
    EXPECT_EQ(read(root / "C" / "doc.pdf"), "from A");
    EXPECT_EQ(read(root / "C" / "doc (2).pdf"), "from B");
    EXPECT_FALSE(fs::exists(root / "A" / "doc.pdf"));
    // The link moved as a link, pointing where it pointed; its target was moved on its own.
    EXPECT_TRUE(fs::is_symlink(root / "C" / "link.pdf"));
    // The link text is kept as written, so from C it now names root/B/doc.pdf, which this same run
    // moved away.
    EXPECT_EQ(fs::read_symlink(root / "C" / "link.pdf"), "../B/doc.pdf");
    EXPECT_EQ(log.count("moved 3 file(s)"), 1u) << log.text();

    auto empty = execute_moves(root, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(log.count("moved 0 file(s)"), 1u);
}

TEST_F(BrowseMoves, ATargetThatAppearedStopsTheRunAndKeepsWhatWasDone) {
    auto plan = plan_moves(root, {"/D/x.pdf", "/E/x.pdf", "/A/doc.pdf"}, "/C");
    ASSERT_TRUE(plan) << plan.error();
    // C holds x.pdf and x (2).pdf, and D's file was given x (3).pdf, so E's gets x (4).pdf.
    ASSERT_EQ((*plan)[1].to, "/C/x (4).pdf");
    // Someone takes the second target between planning and carrying out; a dangling link
    // counts as taken and is never written through.
    fs::create_symlink(dir.path() / "never-written", root / "C" / "x (4).pdf");

    // The run stops at the taken target, and the refusal text names it. D's move stays, while E's
    // and A's files stay where they were, and nothing is written through the link.
    auto moved = execute_moves(root, *plan);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Ja hi ha un fitxer anomenat x (4).pdf a la carpeta de destí");
    EXPECT_EQ(read(root / "C" / "x (3).pdf"), "from D");  // the first move stays made
    EXPECT_EQ(read(root / "E" / "x.pdf"), "from E");
    EXPECT_TRUE(fs::exists(root / "A" / "doc.pdf"));       // nothing after the failure
    EXPECT_FALSE(fs::exists(dir.path() / "never-written"));
}

// Each case hands execute_moves a plan directly, without plan_moves, so its own checks on sources
// and targets are what refuse; all cases share one tree.
TEST_F(BrowseMoves, RefusalsWhileCarryingOut) {
    test::LogCapture log;
    struct Case {
        const char* what;
        std::vector<MovePlan> plan;
        std::string error;
    } cases[] = {
        {"no slash in the target", {{"/top.pdf", "top2.pdf"}}, std::string(invalid_path_text)},
        {"a target ending in a slash", {{"/top.pdf", "/C/"}}, "Ja hi ha un fitxer anomenat  a la carpeta de destí"},
        {"a target named ..", {{"/top.pdf", "/C/.."}}, "Ja hi ha un fitxer anomenat .. a la carpeta de destí"},
        {"a target folder outside", {{"/top.pdf", "/../top.pdf"}}, std::string(invalid_path_text)},
        {"a target folder by way of the outside", {{"/top.pdf", "/detour/back/top.pdf"}},
         std::string(invalid_path_text)},
        {"a source outside through a link", {{"/A/away.pdf", "/C/away.pdf"}}, std::string(invalid_path_text)},
        {"the same source twice", {{"/top.pdf", "/C/top.pdf"}, {"/top.pdf", "/C/top (2).pdf"}},
         std::string(item_gone_text)},
        {"a rename the system refuses", {{"/A", "/A/sub/A"}}, "No s'ha pogut moure A"},
    };
    // A target whose last part is empty or .. is refused as an existing name, and the text shows
    // that part. A folder source is not refused here, so moving A into its own subfolder reaches
    // the system rename and fails with its error.
    for (const auto& c : cases) {
        auto moved = execute_moves(root, c.plan);
        ASSERT_FALSE(moved) << c.what;
        EXPECT_EQ(moved.error(), c.error) << c.what;
    }
    // The second entry of the same-source case found top.pdf already moved by the first, and that
    // move stays made.
    EXPECT_TRUE(fs::exists(root / "C" / "top.pdf"));  // moved once before the second entry failed
    EXPECT_TRUE(fs::exists(dir.path() / "outside.pdf"));
    // The system's refusal is logged with both server paths and the OS error text.
    EXPECT_EQ(log.count("move /A -> /A/sub/A: Invalid argument (os error 22)"), 1u) << log.text();
}

TEST_F(BrowseMoves, DecomposedNamesMoveUnderTheComposedForm) {
    const std::string nfd = "cafe\xCC\x81.pdf";
    const std::string nfc = "caf\xC3\xA9.pdf";
    touch(root / "A" / nfd, "accent");
    // A source named in decomposed form is planned under the composed form for both from and to.
    auto plan = plan_moves(root, {"/A/" + nfd}, "/C");
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].from, "/A/" + nfc);  // server form
    EXPECT_EQ((*plan)[0].to, "/C/" + nfc);

    // Carrying out resolves `from` as written; the page sends back what it read.
    std::vector<MovePlan> as_sent{{"/A/" + nfd, (*plan)[0].to}};
    // Carrying out accepts the decomposed from and still writes the composed target.
    auto moved = execute_moves(root, as_sent);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read(root / "C" / nfc), "accent");
}

namespace {

// Runs `step` in a child process as the user "nobody" and answers the text it returned.
// The suites run as root, which reads any folder whatever its mode; only another user
// meets the permission bits. Run as another user already, the step runs here.
std::string as_unprivileged(const std::function<std::string()>& step) {
    if (::geteuid() != 0) return step();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // Groups are dropped and the group id set before the user id, since once the user id is no
        // longer root the other two calls are refused.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            out = "cannot become nobody";
        } else {
            // As an ordinary process of that user: a changed user makes it undumpable.
            ::prctl(PR_SET_DUMPABLE, 1);
            // An exception becomes text, so the parent gets a readable result rather than an empty
            // one.
            try {
                out = step();
            } catch (const std::exception& e) {
                out = std::string("exception: ") + e.what();
            }
        }
        // Writes in a loop because write may take only part of the buffer; on an error it stops
        // with what it has sent.
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads until end of file, which comes once the child exits because the parent closed its own
    // write end; an interrupted read is retried, and any other error ends the loop.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Turns any step's Result into text: the error with a prefix, or the value as JSON or as a number.
// A whole sequence of steps can then be compared as one string.
template <typename T>
std::string outcome(const Result<T>& result) {
    if (!result) return "error: " + result.error();
    if constexpr (std::is_same_v<T, std::vector<MovePlan>>)
        return to_json(*result).dump();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return Json(*result).dump();
    else
        return std::to_string(*result);
}

}  // namespace

// A folder that its owner may write and search but not list (mode 0300) is a folder
// like any other for moves, imports and deletions: none of them reads it. Checked as
// the user "nobody", for whom the mode counts.
TEST_F(BrowseMoves, AFolderThatCanBeWrittenButNotListedTakesMovesCopiesAndDeletions) {
    const fs::path base = fs::canonical(dir.path());
    const fs::path inbox = root / "Inbox";
    touch(inbox / "held.pdf", "was in the inbox");
    touch(base / "outside" / "new.txt", "imported");
    fs::create_directories(base / "data");
    // As root, the whole tree is handed to nobody so the child owns it, with lchown so that links
    // themselves change; run as another user, ownership is left as it is.
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(base))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    }
    ::chmod(inbox.c_str(), 0300);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);

    // The child inherits the 0300 mode and the XDG_DATA_HOME set just above, so the trash lands
    // under base/data.
    const std::string steps = as_unprivileged([&] {
        std::string out;
        auto into = plan_moves(root, {"/A/doc.pdf"}, "/Inbox");
        out += "plan in: " + outcome(into) + "\n";
        if (into) out += "moved in: " + outcome(execute_moves(root, *into)) + "\n";
        auto out_of = plan_moves(root, {"/Inbox/held.pdf"}, "/A");
        out += "plan out: " + outcome(out_of) + "\n";
        if (out_of) out += "moved out: " + outcome(execute_moves(root, *out_of)) + "\n";
        // Both copy modes import the same file: the first takes new.txt, and the second finds it
        // taken and gets new (2).txt.
        for (CopyMode mode : {CopyMode::Unnamed, CopyMode::TemporaryName}) {
            auto held = hold_folder(root, "/Inbox");
            out += "copied: " + (held ? outcome(copy_into(*held, {(base / "outside" / "new.txt").string()}, mode))
                                      : "error: " + held.error()) +
                   "\n";
        }
        // doc.pdf reached the inbox in the first step; trashing it needs no listing either.
        auto item = hold_item(root, "/Inbox/doc.pdf");
        out += "trashed: " + (item ? (move_to_trash(*item) ? std::string("ok") : "error") : "error: " + item.error()) +
               "\n";
        return out;
    });
    EXPECT_EQ(steps,
              "plan in: [{\"from\":\"/A/doc.pdf\",\"to\":\"/Inbox/doc.pdf\"}]\n"
              "moved in: 1\n"
              "plan out: [{\"from\":\"/Inbox/held.pdf\",\"to\":\"/A/held.pdf\"}]\n"
              "moved out: 1\n"
              "copied: [\"new.txt\"]\n"
              "copied: [\"new (2).txt\"]\n"
              "trashed: ok\n");
    ::chmod(inbox.c_str(), 0700);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(read(root / "A" / "held.pdf"), "was in the inbox");
    EXPECT_EQ(read(inbox / "new (2).txt"), "imported");
    EXPECT_EQ(read(base / "data" / "Trash" / "files" / "doc.pdf"), "from A");
    EXPECT_FALSE(fs::exists(inbox / "doc.pdf"));
}
