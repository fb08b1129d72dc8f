// Unpacking update archives in place of the install folder: what is installed, and what
// is refused before anything is written outside the temporary unpack folder.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "autoupdate/unpack.h"
#include "common/autoupdate_fixtures.h"

namespace korvanel::autoupdate {
namespace {

namespace fs = std::filesystem;
using test::update::ArchiveEntry;
using test::update::EntryKind;
using test::update::TempDir;

// Everything below a folder: kind, mode and content (or link target) per path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Maps each path below the root, relative to it, to its mode in octal followed by its content
    // or link target. std::map keeps the keys sorted, so two snapshots compare equal only if the
    // same paths carry the same values.
    std::map<std::string, std::string> out;
    // The recursive iterator does not enter links to folders by default, and lstat reports the
    // link itself. A link leading outside is therefore recorded by its target text, and nothing
    // beyond it is read.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The octal st_mode carries the type bits too: a regular file with permissions 0755 starts
        // as "100755 ", so a change of kind or of permission alone changes the value.
        std::string value = fmt::format("{:o} ", st.st_mode);
        if (S_ISREG(st.st_mode)) value += test::update::read_file(it->path());
        if (S_ISLNK(st.st_mode)) value += fs::read_symlink(it->path()).string();
        out[fs::relative(it->path(), root).string()] = value;
    }
    return out;
}

// Uses stat, which follows links, so a linked install path yields the inode of the folder it
// names. Comparing it before and after an install tells an exchanged folder from one rewritten in
// place.
ino_t inode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Each test gets a fresh root holding only the install folder "app", with an old executable and an
// old engine. Archives are written to a separate temporary folder, so they never show up in
// snapshots of the root.
class AutoupdateUnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_install);
        ::chmod(m_install.c_str(), 0751);
        test::update::write_file(m_install / "korvanel-sync", "old program");
        test::update::write_file(m_install / "syncthing", "old engine");
        fs::permissions(m_install / "korvanel-sync", fs::perms(0755));
        fs::permissions(m_install / "syncthing", fs::perms(0755));
    }

    // Writes the entries as a gzip'd tar at one fixed name, replacing the previous archive on each
    // call, and installs from it.
    Result<fs::path> install(const std::vector<ArchiveEntry>& entries, const UnpackLimits& limits = {}) {
        fs::path archive = m_archives.path() / "update.tar.gz";
        test::update::write_tar_gz(archive, entries);
        return install_file(archive, limits);
    }

    // install_bundle reads the archive through an open descriptor, not a path. The descriptor is
    // closed here after the call, whatever its result.
    Result<fs::path> install_file(const fs::path& archive, const UnpackLimits& limits = {}) {
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        auto result = install_bundle(fd, m_install, limits);
        ::close(fd);
        return result;
    }

    TempDir m_root;  // holds only the install folder (and whatever a test adds)
    TempDir m_archives;
    // Initialised from m_root, which is declared above it. Members are built in declaration order,
    // so m_root must stay first.
    fs::path m_install = m_root.path() / "app";
};

// Takes both lists by value, so a braced list can be passed directly and a shared bundle, such as
// the one in the refusal table, stays unchanged.
std::vector<ArchiveEntry> with(std::vector<ArchiveEntry> entries, std::vector<ArchiveEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

TEST_F(AutoupdateUnpackTest, SwapsInTheNewBundleAndRemovesTheOldOne) {
    // Renaming another folder into place gives the path a new inode, whereas writing files into
    // the old folder would keep this one.
    const ino_t before = inode(m_install);
    auto installed =
        install(with(test::update::bundle_entries("new"), {{"share", EntryKind::Directory, "", "", 0755},
                                                           {"share/readme", EntryKind::File, "docs", "", 0644}}));
    ASSERT_TRUE(installed.ok()) << installed.error();
    // The result is the new executable's path under the canonical install folder.
    EXPECT_EQ(*installed, fs::canonical(m_install) / "korvanel-sync");
    EXPECT_NE(inode(m_install), before) << "the install folder was exchanged, not rewritten";
    // bundle_entries("new") yields an executable that is a shell script echoing its marker.
    EXPECT_EQ(test::update::read_file(m_install / "korvanel-sync"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(test::update::read_file(m_install / "share/readme"), "docs");
    EXPECT_EQ(fs::status(m_install).permissions(), fs::perms(0751)) << "the folder keeps its permissions";
    // Nothing else is left beside the install folder: neither the old bundle nor the unpack folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root.path()), fs::directory_iterator()), 1);
}

TEST_F(AutoupdateUnpackTest, TakesATopLevelFolderInternalLinksAndSanitisedModes) {
    // The engine as a link inside the bundle, paths with "./", a set-id and a
    // group-writable mode.
    auto installed = install({
        {"./korvanel-sync-0.12.0/", EntryKind::Directory, "", "", 0755},
        {"./korvanel-sync-0.12.0/korvanel-sync", EntryKind::File, "new", "", 04775},
        {"./korvanel-sync-0.12.0/engine/syncthing", EntryKind::File, "engine", "", 0755},
        {"./korvanel-sync-0.12.0/syncthing", EntryKind::Symlink, "", "engine/syncthing"},
        {"./korvanel-sync-0.12.0/bin/engine", EntryKind::Symlink, "", "../engine/./syncthing"},
    });
    ASSERT_TRUE(installed.ok()) << installed.error();
    // The shared top folder and the "./" prefix are stripped, so the files land directly in the
    // install folder.
    EXPECT_EQ(test::update::read_file(m_install / "korvanel-sync"), "new");
    // Mode 04775 comes back as 0755: the set-id bit 04000 and the group write bit 0020 are
    // cleared.
    EXPECT_EQ(fs::status(m_install / "korvanel-sync").permissions(), fs::perms(0755));
    // The link stays relative, with its target text unchanged.
    EXPECT_EQ(fs::read_symlink(m_install / "syncthing"), "engine/syncthing");
    // Reading through bin/engine resolves a target with ".." and "." segments to the engine file,
    // so such segments are accepted while they stay inside the bundle.
    EXPECT_EQ(test::update::read_file(m_install / "bin/engine"), "engine");
    // Only the install folder remains beside it, so the unpack folder was removed after success.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root.path()), fs::directory_iterator()), 1);
}

TEST_F(AutoupdateUnpackTest, ReplacesTheFolderBehindALinkedInstallPath) {
    // A relative target resolves beside the link, so "current" names the install folder.
    fs::create_directory_symlink("app", m_root.path() / "current");
    // Writes the archive and opens it inside one immediately invoked lambda, which yields the
    // descriptor.
    auto fd = [&] {
        test::update::write_tar_gz(m_archives.path() / "a.tar.gz", test::update::bundle_entries("linked"));
        return ::open((m_archives.path() / "a.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    }();
    // Installs through the link path: the link must survive, and the folder it names must get the
    // new content.
    auto installed = install_bundle(fd, m_root.path() / "current");
    ::close(fd);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(fs::is_symlink(m_root.path() / "current"));
    EXPECT_EQ(test::update::read_file(m_install / "korvanel-sync"), "#!/bin/sh\necho linked\n");
}

TEST_F(AutoupdateUnpackTest, RefusesUnsafeOrIncompleteArchivesWithoutWritingOutside) {
    // A path beside the install folder that an escaping entry would create; the unchanged snapshot
    // shows that no case created it.
    const fs::path outside = m_root.path() / "outside";
    // An absolute entry path under a folder that does not exist yet; the check after the loop
    // makes sure nothing created it.
    const std::string absolute = (m_root.path() / "abs" / "escaped").string();
    const auto bundle = test::update::bundle_entries("new");
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        const char* expected;  // part of the error text
        // Default-constructed unless a case sets it. The expected texts show the first field is a
        // byte limit and the second an entry count.
        UnpackLimits limits{};
    };
    // Most cases append one bad entry to a valid bundle, so the refusal can come only from that
    // entry. The others drop or replace bundle[0], the executable, or bundle[1], the engine, as
    // the expected texts show. In the top folder case, ".." from top/up points at the archive
    // root, above the stripped top folder.
    const std::vector<Case> cases = {
        {"absolute path", with(bundle, {{absolute, EntryKind::File, "x"}}), "absolute path"},
        {"parent reference", with(bundle, {{"../outside", EntryKind::File, "x"}}), "leads out"},
        {"nested parent reference", with(bundle, {{"share/../../outside", EntryKind::File, "x"}}), "leads out"},
        {"absolute link", with(bundle, {{"evil", EntryKind::Symlink, "", outside.string()}}), "link that leads out"},
        {"link climbing out", with(bundle, {{"lib/evil", EntryKind::Symlink, "", "../../outside"}}),
         "link that leads out"},
        {"link climbing after descending",
         with(bundle, {{"a/b/evil", EntryKind::Symlink, "", "../x/../../../outside"}}), "link that leads out"},
        {"write through a link",
         with(bundle, {{"real", EntryKind::Directory},
                       {"lnk", EntryKind::Symlink, "", "real"},
                       {"lnk/file", EntryKind::File, "x"}}),
         "passes through a link"},
        {"hard link", with(bundle, {{"hard", EntryKind::Hardlink, "", "korvanel-sync"}}), "hard link"},
        {"fifo", with(bundle, {{"pipe", EntryKind::Fifo}}), "not a file, folder or link"},
        {"device", with(bundle, {{"null", EntryKind::CharDevice}}), "not a file, folder or link"},
        {"entry twice", with(bundle, {{"korvanel-sync", EntryKind::File, "again", "", 0755}}), "appears twice"},
        {"top folder with a link to the archive root",
         {{"top/korvanel-sync", EntryKind::File, "new", "", 0755},
          {"top/syncthing", EntryKind::File, "engine", "", 0755},
          {"top/up", EntryKind::Symlink, "", ".."}},
         "leads out of the bundle"},
        {"no executable", {bundle[1]}, "no executable korvanel-sync"},
        {"executable not executable",
         {{"korvanel-sync", EntryKind::File, "x", "", 0644}, bundle[1]},
         "no executable korvanel-sync"},
        {"executable is a link",
         {{"bin/korvanel-sync", EntryKind::File, "x", "", 0755},
          {"korvanel-sync", EntryKind::Symlink, "", "bin/korvanel-sync"},
          bundle[1]},
         "no executable korvanel-sync"},
        {"no engine", {bundle[0]}, "no executable syncthing"},
        {"engine links to nothing",
         {bundle[0], {"syncthing", EntryKind::Symlink, "", "missing"}},
         "no executable syncthing"},
        {"empty archive", {}, "empty"},
        {"larger than allowed", bundle, "more than 30 bytes", UnpackLimits{30, 100}},
        {"too many entries", bundle, "more than 1 entries", UnpackLimits{1 << 20, 1}},
    };
    // One baseline serves all cases: every refused install must leave the root exactly as it was,
    // with no leftover unpack folder.
    const auto before = snapshot(m_root.path());
    for (const Case& c : cases) {
        // Each call rewrites the same archive file with this case's entries.
        auto result = install(c.entries, c.limits);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().find(c.expected), std::string::npos) << c.name << ": " << result.error();
        EXPECT_EQ(snapshot(m_root.path()), before) << c.name;
    }
    EXPECT_FALSE(fs::exists(m_root.path() / "abs"));

    // Something that is not an archive at all.
    test::update::write_file(m_archives.path() / "junk", std::string(4096, 'j'));
    // 4096 bytes of 'j' are neither gzip nor tar, so the install must fail before touching the
    // root.
    EXPECT_FALSE(install_file(m_archives.path() / "junk").ok());
    EXPECT_EQ(snapshot(m_root.path()), before);
}

// What installs cut short leave beside the install folder goes at the next install, and
// only that: a link, a file, another user's folder and other names of that shape stay, and
// nothing is followed out of a staging folder.
TEST_F(AutoupdateUnpackTest, LeftoversOfInterruptedInstallsGoBeforeTheNextInstall) {
    const fs::path& root = m_root.path();
    // A folder apart from the root that the leftover links point into. Its snapshot must stay the
    // same, so cleanup has to remove links without following them.
    TempDir outside;
    test::update::write_file(outside.path() / "keep", "kept");
    const auto outside_before = snapshot(outside.path());

    // Cut short while unpacking: part of a bundle, with a link that leads outside.
    fs::create_directories(root / ".app.update-Ab12Cd" / "share" / "deep");
    // A nested file, so removing the staging folder must recurse.
    test::update::write_file(root / ".app.update-Ab12Cd" / "share" / "deep" / "part", "half");
    // A link to the outside folder inside a staging folder: removing it must delete the link, not
    // the contents of the folder it names.
    fs::create_symlink(outside.path(), root / ".app.update-Ab12Cd" / "out");
    fs::create_symlink(outside.path() / "keep", root / ".app.update-Ab12Cd" / "share" / "keep");
    // Cut short after the exchange: the previous bundle, whose folder kept the install's mode.
    fs::create_directory(root / ".app.update-Zz9999");
    test::update::write_file(root / ".app.update-Zz9999" / "korvanel-sync", "older program");
    ::chmod((root / ".app.update-Zz9999").c_str(), 0751);

    // Names that must survive. The two folders above and the cases here show that only a real
    // folder named with a dot, the install folder's name, ".update-" and six letters or digits is
    // removed.
    std::vector<std::string> stay = {
        ".app.update-L1nk00",    // a link of that name, to a folder outside
        ".app.update-F1le00",    // a file of that name
        ".app.update-short",     // not six characters
        ".app.update-Ab.2Cd",    // not letters and digits
        ".other.update-Ab12Cd",  // beside another install folder
        "app.update-Ab12Cd",     // no leading dot
    };
    fs::create_symlink(outside.path(), root / stay[0]);
    test::update::write_file(root / stay[1], "a file");
    // From index 2 on, each name is a real folder, so only its name shape keeps it.
    for (std::size_t i = 2; i < stay.size(); ++i) fs::create_directory(root / stay[i]);
    // Only root can hand a folder to another user, so the other-owner case runs only as root.
    if (::geteuid() == 0) {
        // Another user's folder of that name.
        fs::create_directory(root / ".app.update-N0b0dy");
        test::update::write_file(root / ".app.update-N0b0dy" / "theirs", "theirs");
        // lchown gives the folder itself to another user and group; its contents stay with the
        // test's user.
        ASSERT_EQ(::lchown((root / ".app.update-N0b0dy").c_str(), 65534, 65534), 0);
        stay.push_back(".app.update-N0b0dy");
    }

    auto installed = install(test::update::bundle_entries("new"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    // The install folder itself is expected to remain.
    stay.push_back("app");
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(left, stay);
    // Nothing reachable through the removed links was touched.
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    if (::geteuid() == 0) {
        EXPECT_EQ(test::update::read_file(root / ".app.update-N0b0dy" / "theirs"), "theirs");
    }
    EXPECT_EQ(test::update::read_file(m_install / "korvanel-sync"), "#!/bin/sh\necho new\n");
}

// An install folder that does not exist is refused with an error naming it, and it is not created.
TEST_F(AutoupdateUnpackTest, NeedsAnExistingInstallFolder) {
    test::update::write_tar_gz(m_archives.path() / "a.tar.gz", test::update::bundle_entries("new"));
    int fd = ::open((m_archives.path() / "a.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    auto result = install_bundle(fd, m_root.path() / "missing");
    ::close(fd);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("missing"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(m_root.path() / "missing"));
}

}  // namespace
}  // namespace korvanel::autoupdate
