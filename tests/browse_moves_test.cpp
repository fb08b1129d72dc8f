#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/moves.h"
#include "browse/paths.h"
#include "common/engine_fixture.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;

namespace korvanel::browse {
void PrintTo(const MovePlan& move, std::ostream* os) { *os << move.to_json().dump(); }
}  // namespace korvanel::browse

namespace {

using korvanel::test::touch;
using korvanel::test::read;

class BrowseMoves : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path()) / "sync";
        touch(root / "A" / "doc.pdf", "from A");
        touch(root / "B" / "doc.pdf", "from B");
        touch(root / "C" / "x.pdf");
        touch(root / "C" / "x (2).pdf");
        touch(root / "D" / "x.pdf", "from D");
        touch(root / "E" / "x.pdf", "from E");
        touch(root / "top.pdf");
        fs::create_directories(root / "A" / "sub");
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
    ASSERT_EQ((*plan)[1].to, "/C/x (4).pdf");
    // Someone takes the second target between planning and carrying out; a dangling link
    // counts as taken and is never written through.
    fs::create_symlink(dir.path() / "never-written", root / "C" / "x (4).pdf");

    auto moved = execute_moves(root, *plan);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Ja hi ha un fitxer anomenat x (4).pdf a la carpeta de destí");
    EXPECT_EQ(read(root / "C" / "x (3).pdf"), "from D");  // the first move stays made
    EXPECT_EQ(read(root / "E" / "x.pdf"), "from E");
    EXPECT_TRUE(fs::exists(root / "A" / "doc.pdf"));       // nothing after the failure
    EXPECT_FALSE(fs::exists(dir.path() / "never-written"));
}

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
    for (const auto& c : cases) {
        auto moved = execute_moves(root, c.plan);
        ASSERT_FALSE(moved) << c.what;
        EXPECT_EQ(moved.error(), c.error) << c.what;
    }
    EXPECT_TRUE(fs::exists(root / "C" / "top.pdf"));  // moved once before the second entry failed
    EXPECT_TRUE(fs::exists(dir.path() / "outside.pdf"));
    EXPECT_EQ(log.count("move /A -> /A/sub/A: Invalid argument (os error 22)"), 1u) << log.text();
}

TEST_F(BrowseMoves, DecomposedNamesMoveUnderTheComposedForm) {
    const std::string nfd = "cafe\xCC\x81.pdf";
    const std::string nfc = "caf\xC3\xA9.pdf";
    touch(root / "A" / nfd, "accent");
    auto plan = plan_moves(root, {"/A/" + nfd}, "/C");
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].from, "/A/" + nfc);  // server form
    EXPECT_EQ((*plan)[0].to, "/C/" + nfc);

    // Carrying out resolves `from` as written; the page sends back what it read.
    std::vector<MovePlan> as_sent{{"/A/" + nfd, (*plan)[0].to}};
    auto moved = execute_moves(root, as_sent);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read(root / "C" / nfc), "accent");
}
