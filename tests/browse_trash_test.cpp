// The freedesktop trash in a private data folder: the desktop's own (GIO) and the one
// deletions fill through the folder that holds each item. Each file lands in it with its
// info file, and a link is trashed as the link, its target left where it was.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/paths.h"
#include "browse/trash.h"
#include "common/engine_fixture.h"
#if KORVANEL_HAVE_GTK_PLATFORM
#include "platform/gtk/desktop_services.h"
#endif

namespace fs = std::filesystem;
using namespace korvanel;

namespace {

using korvanel::test::read;

}  // namespace

TEST(BrowseTrash, FilesAndLinksLandInTheFreedesktopTrash) {
#if !KORVANEL_HAVE_GTK_PLATFORM
    GTEST_SKIP() << "the desktop platform is not built";
#else
    test::TempDir dir{"browse-trash"};
    const fs::path base = fs::canonical(dir.path());
    // GLib reads these once per process, before its first use; this suite makes no other
    // GLib call before this point.
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    fs::create_directories(base / "data");

    const fs::path root = base / "sync";
    fs::create_directories(root / "Client");
    std::ofstream(root / "Client" / "factura 1.pdf") << "invoice";
    std::ofstream(root / "Client" / "target.pdf") << "kept";
    fs::create_symlink("target.pdf", root / "Client" / "link.pdf");

    std::vector<fs::path> items;
    for (const char* path : {"/Client/factura 1.pdf", "Client/link.pdf"}) {
        auto item = browse::resolve_item(root, path);
        ASSERT_TRUE(item) << item.error();
        items.push_back(item->item);
    }
    auto trashed = platform::gtk::move_to_trash(items);
    ASSERT_TRUE(trashed) << trashed.error();

    const fs::path trash = base / "data" / "Trash";
    EXPECT_EQ(read(trash / "files" / "factura 1.pdf"), "invoice");
    EXPECT_TRUE(fs::is_symlink(trash / "files" / "link.pdf"));
    EXPECT_EQ(fs::read_symlink(trash / "files" / "link.pdf"), "target.pdf");
    const std::string info = read(trash / "info" / "factura 1.pdf.trashinfo");
    EXPECT_NE(info.find("Path=" + (root / "Client").string() + "/factura%201.pdf"), std::string::npos) << info;
    EXPECT_TRUE(fs::exists(trash / "info" / "link.pdf.trashinfo"));

    EXPECT_FALSE(fs::exists(root / "Client" / "factura 1.pdf"));
    EXPECT_FALSE(fs::is_symlink(root / "Client" / "link.pdf"));
    EXPECT_EQ(read(root / "Client" / "target.pdf"), "kept");

    // A path that is gone makes the trash fail with a text of its own.
    auto gone = platform::gtk::move_to_trash({root / "Client" / "gone.pdf"});
    EXPECT_FALSE(gone);
#endif
}

namespace {

struct TrashCase {
    const char* rel;
    const char* trashed_as;
};

}  // namespace

TEST(BrowseTrash, DeletionsFillTheTrashThroughTheHeldFolder) {
    test::TempDir dir{"browse-own-trash"};
    const fs::path base = fs::canonical(dir.path());
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    const fs::path root = base / "sync";
    test::touch(root / "Client" / "factura 1.pdf", "invoice");
    test::touch(root / "Other" / "factura 1.pdf", "second");
    test::touch(root / "Client" / "target.pdf", "kept");
    test::touch(root / "Client" / "100%.pdf", "percent");
    fs::create_symlink("target.pdf", root / "Client" / "link.pdf");

    const TrashCase cases[] = {
        {"/Client/factura 1.pdf", "factura 1.pdf"},
        {"Other/factura 1.pdf", "factura 1 (2).pdf"},  // the name is taken in the trash
        {"/Client/link.pdf", "link.pdf"},
        {"/Client/100%.pdf", "100%.pdf"},
    };
    const fs::path trash = base / "data" / "Trash";
    for (const auto& c : cases) {
        auto item = browse::hold_item(root, c.rel);
        ASSERT_TRUE(item) << item.error();
        auto trashed = browse::move_to_trash(*item);
        ASSERT_TRUE(trashed) << trashed.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(item->path()))) << c.rel;
        EXPECT_TRUE(fs::exists(fs::symlink_status(trash / "files" / c.trashed_as))) << c.rel;
        const std::string info = read(trash / "info" / (std::string(c.trashed_as) + ".trashinfo"));
        EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=/[^ \n]+\nDeletionDate="
                                                      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
            << info;
    }
    EXPECT_EQ(read(trash / "files" / "factura 1 (2).pdf"), "second");
    EXPECT_EQ(fs::read_symlink(trash / "files" / "link.pdf"), "target.pdf");
    EXPECT_EQ(read(root / "Client" / "target.pdf"), "kept");
    EXPECT_NE(read(trash / "info" / "factura 1.pdf.trashinfo").find("Path=" + (root / "Client").string() +
                                                                     "/factura%201.pdf\n"),
              std::string::npos);
    EXPECT_NE(read(trash / "info" / "100%.pdf.trashinfo").find("/100%25.pdf\n"), std::string::npos);
    EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);

    // An entry replaced after it was checked is left where it is.
    test::touch(root / "Client" / "swapped.pdf", "first");
    auto held = browse::hold_item(root, "/Client/swapped.pdf");
    ASSERT_TRUE(held) << held.error();
    test::touch(root / "Client" / "new.pdf", "replacement");
    fs::rename(root / "Client" / "new.pdf", root / "Client" / "swapped.pdf");
    EXPECT_FALSE(browse::move_to_trash(*held));
    EXPECT_EQ(read(root / "Client" / "swapped.pdf"), "replacement");
    EXPECT_FALSE(fs::exists(trash / "files" / "swapped.pdf"));
}

// An item on another file system than the home trash goes to the trash at the top of
// its own file system, with its path written relative to that top.
TEST(BrowseTrash, AnotherFileSystemUsesItsOwnTopTrash) {
    const fs::path shm = "/dev/shm";
    struct stat home_st {}, shm_st {};
    test::TempDir dir{"browse-top-trash"};
    if (::stat(dir.path().c_str(), &home_st) != 0 || ::stat(shm.c_str(), &shm_st) != 0 ||
        home_st.st_dev == shm_st.st_dev || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at " << shm;
    ::setenv("XDG_DATA_HOME", (fs::canonical(dir.path()) / "data").c_str(), 1);

    char pattern[] = "/dev/shm/korvanel-trash.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    const std::string unique = base.filename().string() + ".pdf";
    test::touch(base / "sync" / unique, "on tmpfs");
    const fs::path top_trash = shm / (".Trash-" + std::to_string(::getuid()));
    const bool had_trash = fs::exists(top_trash);

    auto item = browse::hold_item(base / "sync", unique);
    ASSERT_TRUE(item) << item.error();
    auto trashed = browse::move_to_trash(*item);
    EXPECT_TRUE(trashed) << trashed.error();
    EXPECT_EQ(read(top_trash / "files" / unique), "on tmpfs");
    EXPECT_NE(read(top_trash / "info" / (unique + ".trashinfo"))
                  .find("Path=" + base.filename().string() + "/sync/" + unique + "\n"),
              std::string::npos);

    fs::remove(top_trash / "files" / unique);
    fs::remove(top_trash / "info" / (unique + ".trashinfo"));
    if (!had_trash) fs::remove_all(top_trash);
    fs::remove_all(base);
}
