/*
 * Tests the rules that map a page's paths onto the synced folder. server_path normalises text, and
 * resolve and resolve_item turn a relative path into a local one confined to the canonical root.
 * The open-beneath functions and hold_folder and hold_item open folders and items through
 * descriptors without following links. unique_target picks a free name, and the text helpers
 * repair, lowercase and compose names. The fixture's tree lets each rule meet links that stay
 * inside, leave, come back, share a name prefix with the root or lead nowhere.
 */
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/beneath.h"
#include "browse/paths.h"
#include "browse/text.h"
#include "common/engine_fixture.h"

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::browse;

namespace {

using korvanel::test::touch;

// A synced folder with links of every kind around it:
//   base/sync/a/b.txt            base/outside/secret.txt
//   base/sync/inlink  -> a/b.txt base/outside/back -> ../sync/a
//   base/sync/outlink -> ../outside/secret.txt
//   base/sync/outdir  -> ../outside
//   base/sync/sibling -> ../sync2  (a folder whose name begins with the root's)
//   base/sync/dangling -> nowhere
//   base/rootlink -> sync
class BrowseTree : public ::testing::Test {
protected:
    void SetUp() override {
        // base is canonical, so the root and every expected path are compared free of any link
        // above the temp folder.
        base = fs::canonical(dir.path());
        root = base / "sync";
        touch(root / "a" / "b.txt");
        touch(base / "outside" / "secret.txt");
        touch(base / "sync2" / "x.txt");
        fs::create_directory_symlink("../sync/a", base / "outside" / "back");
        fs::create_symlink("a/b.txt", root / "inlink");
        fs::create_symlink("../outside/secret.txt", root / "outlink");
        fs::create_directory_symlink("../outside", root / "outdir");
        fs::create_directory_symlink("../sync2", root / "sibling");
        fs::create_symlink("nowhere", root / "dangling");
        fs::create_directory_symlink("sync", base / "rootlink");
    }

    test::TempDir dir{"browse-paths"};
    fs::path base;
    fs::path root;
};

}  // namespace

// server_path always answers with a leading slash and turns backslashes into slashes. It folds a
// leading run of separators into one, keeps inner doubled and trailing slashes, and composes
// decomposed text.
TEST(BrowseServerPath, Forms) {
    const std::string nfd = "cafe\xCC\x81.txt";  // e + combining acute
    const std::string nfc_text = "caf\xC3\xA9.txt";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"///", "/"},
        {"\\", "/"},
        {"a/b", "/a/b"},
        {"///a/b", "/a/b"},
        {"a/b/", "/a/b/"},
        {"a//b", "/a//b"},
        {"a\\b\\c.txt", "/a/b/c.txt"},
        {"\\\\a", "/a"},
        {nfd, "/" + nfc_text},
        {"/" + nfc_text, "/" + nfc_text},
    };
    for (const auto& c : cases) EXPECT_EQ(server_path(c.in), c.out) << "input: " << c.in;
}

// Separators of either kind, doubled or trailing, are accepted, and a link is answered with its
// target. outdir/back/b.txt is accepted here, though resolve_item below refuses it. . or .. parts
// are refused even where the end point would be inside, and sibling is refused though its name
// begins with the root's.
TEST_F(BrowseTree, ResolveAcceptsAndRefuses) {
    const std::string ok_root = root.string();
    struct Case {
        std::string rel;
        std::string expected;  // a local path, or the refusal text
    } cases[] = {
        {"", ok_root},
        {"/", ok_root},
        {"\\", ok_root},
        {"a", (root / "a").string()},
        {"/a/b.txt", (root / "a/b.txt").string()},
        {"a\\b.txt", (root / "a/b.txt").string()},
        {"//a//b.txt/", (root / "a/b.txt").string()},
        {"\\a\\\\b.txt\\", (root / "a/b.txt").string()},
        {"inlink", (root / "a/b.txt").string()},
        {"outdir/back/b.txt", (root / "a/b.txt").string()},
        {"a/../a", std::string(invalid_path_text)},
        {"./a", std::string(invalid_path_text)},
        {"a/.", std::string(invalid_path_text)},
        {"nothing/../a", std::string(invalid_path_text)},
        {"..\\sync2\\x.txt", std::string(invalid_path_text)},
        {"outlink", std::string(invalid_path_text)},
        {"outdir/secret.txt", std::string(invalid_path_text)},
        {"sibling", std::string(invalid_path_text)},
        {"sibling/x.txt", std::string(invalid_path_text)},
        {std::string("a\0/b.txt", 8), std::string(invalid_path_text)},
        {"missing.txt", std::string(item_gone_text)},
        {"dangling", std::string(item_gone_text)},
        {"/etc/passwd", std::string(item_gone_text)},  // read as relative to the folder
        {"a/b.txt/c", std::string(item_gone_text)},
    };
    for (const auto& c : cases) {
        auto resolved = resolve(root, c.rel);
        std::string got = resolved ? resolved->string() : resolved.error();
        EXPECT_EQ(got, c.expected) << "rel: " << c.rel;
    }
}

// The root is checked first: a missing root gives folder_missing_text even for a relative path
// that would be refused on its own.
TEST_F(BrowseTree, RootIsCanonicalisedFirst) {
    auto missing = resolve(base / "gone", "../x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), folder_missing_text);

    // A root reached through a link is compared in its canonical form.
    auto through_link = resolve(base / "rootlink", "a/b.txt");
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(*through_link, root / "a" / "b.txt");
}

TEST_F(BrowseTree, ResolveItemKeepsTheLinkAndRefusesParentsOutside) {
    // For a link, item keeps the link's own path and target its resolution.
    auto link = resolve_item(root, "inlink");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->item, root / "inlink");
    EXPECT_EQ(link->target, root / "a" / "b.txt");

    auto plain = resolve_item(base / "rootlink", "/a/b.txt");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->item, root / "a" / "b.txt");

    // Reaches the folder again only by way of a link outside it.
    auto detour = resolve_item(root, "outdir/back/b.txt");
    ASSERT_FALSE(detour);
    EXPECT_EQ(detour.error(), invalid_path_text);

    auto out = resolve_item(root, "outlink");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), invalid_path_text);
}

// Folders are opened beneath the root without following any link, by openat2 and by
// the component walk used where openat2 is missing; both agree.
TEST_F(BrowseTree, FoldersOpenBeneathTheRootWithoutLinks) {
    fs::create_directories(root / "a" / "deep");
    // A link that stays inside is still refused: these openers follow no link at all.
    fs::create_directory_symlink("a", root / "alink");
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    struct stat deep {};
    // The inode of a/deep, used below to prove that each opener reached that very folder.
    ASSERT_EQ(::stat((root / "a" / "deep").c_str(), &deep), 0);
    struct Case {
        const char* rel;
        bool opens;
    } cases[] = {
        {"", true},         {"a", true},      {"a/deep", true},  {"alink", false},     {"alink/deep", false},
        {"outdir", false},  {"../sync", false}, {"a/../a", false}, {"a/b.txt", false},  {"missing", false},
    };
    // Both openers run the same cases: an empty path opens the root, and .., dot-dot inside, a
    // file or a missing name open nothing.
    for (auto open : {open_folder_beneath, open_folder_by_components}) {
        for (const auto& c : cases) {
            UniqueFd fd = open(root_fd.get(), c.rel);
            EXPECT_EQ(bool(fd), c.opens) << c.rel;
        }
        UniqueFd fd = open(root_fd.get(), "a/deep");
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_ino, deep.st_ino);
    }

    // Held folders and items: the checks of the path rules, then the descriptors.
    auto held = hold_folder(base / "rootlink", "/a/deep");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->path, root / "a" / "deep");
    EXPECT_EQ(hold_folder(root, "a/b.txt").error(), not_a_folder_text);
    EXPECT_EQ(hold_folder(root, "outdir").error(), invalid_path_text);
    // hold_item keeps the link's own name and its own entry mode.
    auto link = hold_item(root, "inlink");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->name, "inlink");
    EXPECT_TRUE(S_ISLNK(link->entry.st_mode));
    EXPECT_TRUE(link->regular);  // counted by the file it leads to
    // An empty path holds the root itself, which is not regular.
    auto folder = hold_item(root, "");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_FALSE(folder->regular);
}

TEST(BrowseUniqueTarget, FirstFreeName) {
    test::TempDir dir{"browse-unique"};
    const fs::path d = dir.path();
    for (const char* name : {"doc.pdf", "pair.txt", "pair (2).txt", "a.b.c", ".hidden", "name.", "noext", "x (2)"})
        touch(d / name);
    // A dangling link with an absolute target: its name counts as taken and it is never followed,
    // so the target is still absent afterwards.
    fs::create_symlink(d / "outside-target", d / "ghost.txt");  // dangling

    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"free.txt", "free.txt"},
        {"doc.pdf", "doc (2).pdf"},
        {"pair.txt", "pair (3).txt"},
        {"a.b.c", "a.b (2).c"},
        {".hidden", ".hidden (2)"},
        {"name.", "name (2)."},
        {"noext", "noext (2)"},
        {"ghost.txt", "ghost (2).txt"},
    };
    // The number goes before the last dot, so a.b.c becomes a.b (2).c. A leading dot or no dot
    // puts the number at the end, and a trailing dot stays last. Numbering starts at 2 and skips
    // taken names, so pair.txt, with pair (2).txt present, gives pair (3).txt.
    for (const auto& c : cases) EXPECT_EQ(unique_target(d, c.name), d / c.expected) << "name: " << c.name;
    EXPECT_FALSE(fs::exists(d / "outside-target"));

    // Names the caller already holds count as taken too.
    auto reserved = [&](const fs::path& p) { return p == d / "free.txt" || p == d / "free (2).txt"; };
    EXPECT_EQ(unique_target(d, "free.txt", reserved), d / "free (3).txt");
}

TEST(BrowseText, LossyDecodingAndCase) {
    struct Case {
        std::string in;
        std::string out;
    } lossy[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
    };
    // Invalid bytes become the replacement character; an encoded surrogate half is invalid byte by
    // byte, which gives three of them.
    for (const auto& c : lossy) EXPECT_EQ(utf8_repair(c.in), c.out);

    // lowercase works on whole characters, so a result can be longer than its input.
    EXPECT_EQ(lowercase("ABC\xC3\x89"), "abc\xC3\xA9");
    EXPECT_EQ(lowercase("\xC4\xB0"), "i\xCC\x87");                       // İ → i + dot above
    EXPECT_EQ(lowercase("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");        // ΟΣ → ος (final sigma)
    EXPECT_EQ(lowercase("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");        // ΣΟ → σο
    // nfc composes a letter and a following combining mark into one character.
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
}
