// Deleting synced files hands them to the desktop's trash. This checks the real
// freedesktop trash (through GIO) in a private data folder: each file lands in it with
// its info file, and a link is trashed as the link, its target left where it was.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "browse/paths.h"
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
