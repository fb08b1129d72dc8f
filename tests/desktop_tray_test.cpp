// The tray as a panel sees it over D-Bus (StatusNotifierItem and dbusmenu), and the menu
// items' behaviour in process.

#include <fstream>
#include <gtk/gtk.h>
#include <thread>
#include <unistd.h>

#include "desktop/driver.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/menu.h"

namespace korvanel::desktop_test {
namespace {

TEST(DesktopTray, MenuTitleOpenAndQuit) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home, Launch{{"--minimized"}});
    app.wait_page();
    // Reads the tray of this process as a panel would, over D-Bus.
    TrayClient tray(app.pid());
    ASSERT_TRUE(tray.found()) << "no status notifier item on the bus";
    EXPECT_EQ(tray.title(), "Korvanel Sync");

    struct Expected {
        const char* label;
        bool enabled;
        bool separator;
    };
    // Right after start the status line and the pause item are disabled; separators are only
    // checked for being separators.
    const Expected expected[] = {
        {"Iniciant…", false, false},
        {"", true, true},
        {"Obre Korvanel Sync", true, false},
        {"Posa en pausa", false, false},
        {"", true, true},
        {"Surt (atura la sincronització)", true, false},
    };
    const auto items = tray.layout();
    // Asserted so that the loop below never indexes past the expected rows.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].separator, expected[i].separator);
        if (expected[i].separator) continue;
        EXPECT_EQ(items[i].label, expected[i].label);
        EXPECT_EQ(items[i].enabled, expected[i].enabled);
    }

    // "open" before the page is ready waits for it; the page's report then shows the window.
    tray.click(tray.id_of("Obre Korvanel Sync"));
    // The click above comes before ui_ready, so the window may appear only after the page reports
    // ready.
    ASSERT_EQ(app.call("ui_ready").value("ok", false), true);
    ASSERT_TRUE(wait_until([&] {
        OrderedJson s = app.state();
        return s.value("viewable", false) && x_map_state(s.value("xid", 0ul)) == "IsViewable";
    }));

    // Quitting from the tray must end the process with status 0.
    tray.click(tray.id_of("Surt (atura la sincronització)"));
    EXPECT_EQ(app.wait_exit(), 0);
}

// Menu items in process: texts and enabled states change from any thread, and a click on
// a disabled item (which a D-Bus menu client can send) reaches nobody.
TEST(DesktopTray, ItemsFollowChangesFromOtherThreadsAndDisabledClicksAreDropped) {
    KORVANEL_REQUIRE_DESKTOP();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto queue = std::make_shared<platform::gtk::MainQueue>();
    auto item = std::make_shared<platform::gtk::MenuItemImpl>("toggle_pause", "Posa en pausa", false, std::nullopt,
                                                              queue);
    std::vector<std::string> clicks;
    GtkWidget* widget = item->make_widget([&](const std::string& id) { clicks.push_back(id); });
    // Sinks the widget's floating reference so the test owns one, released by the unref after
    // gtk_widget_destroy.
    g_object_ref_sink(widget);

    // The item was made disabled, so activating it must not reach the callback.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    EXPECT_TRUE(clicks.empty()) << "a disabled item was clicked";

    // Both changes come from another thread, joined before anything is checked.
    std::thread([&] {
        item->set_text("Reprèn la sincronització");
        item->set_enabled(true);
    }).join();
    // The text is already new right after the join, while the widget's label and sensitivity need
    // main-context iterations.
    EXPECT_EQ(item->text(), "Reprèn la sincronització");
    ASSERT_TRUE(wait_until([&] {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        return gtk_widget_get_sensitive(widget) != FALSE;
    }));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), "Reprèn la sincronització");
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    // Once enabled, one activation gives exactly one click carrying the item's id.
    EXPECT_EQ(clicks, std::vector<std::string>{"toggle_pause"});
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

TEST(DesktopTray, AcceleratorsOfTheApplicationMenu) {
    using platform::gtk::parse_accelerator;
    struct Case {
        const char* text;
        const char* gtk;  // nullptr: refused
    };
    // Expected values are in GTK's own syntax and parsed by gtk_accelerator_parse, so key value
    // and modifier mask are compared, not text; "Ctrl++" must give the plus key with Control.
    const Case cases[] = {
        {"CmdOrCtrl+Q", "<Control>q"}, {"CmdOrCtrl+W", "<Control>w"},  {"Ctrl+Shift+F4", "<Shift><Control>F4"},
        {"Alt+Enter", "<Alt>Return"},  {"Ctrl++", "<Control>plus"},   {"Hyper+Q", nullptr},
        {"Ctrl+", nullptr},            {"", nullptr},                  {"Ctrl+NoSuchKey", nullptr},
    };
    for (const Case& c : cases) {
        auto accel = parse_accelerator(c.text);
        // An unknown modifier, a missing key, empty text or an unknown key name must give no
        // accelerator.
        if (!c.gtk) {
            EXPECT_FALSE(accel) << c.text;
            continue;
        }
        ASSERT_TRUE(accel) << c.text;
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(c.gtk, &key, &mods);
        EXPECT_EQ(accel->key, key) << c.text;
        EXPECT_EQ(accel->modifiers, mods) << c.text;
    }
}

TEST(DesktopTray, PngImagesDecodeToRgbaRows) {
    auto platform = platform::make_desktop_platform(0, nullptr);
    platform::Image image{3, 2, {}};
    // Six pixels of a 3×2 image, each with its own red and alpha, e.g. pixel 5 is 200,7,200,250,
    // so swapped rows or channels change the bytes.
    for (int i = 0; i < 6; ++i) image.rgba.insert(image.rgba.end(), {std::uint8_t(i * 40), 7, 200, std::uint8_t(255 - i)});
    // The process id in the folder name keeps parallel test processes apart.
    const auto dir = std::filesystem::temp_directory_path() / ("korvanel-png-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(platform::gtk::write_png(image, dir / "i.png"));
    std::ifstream in(dir / "i.png", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are already in memory, so the folder can go before decoding.
    std::filesystem::remove_all(dir);
    auto decoded = platform->decode_png(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 3);
    EXPECT_EQ(decoded->height, 2);
    EXPECT_EQ(decoded->rgba, image.rgba);
    // Only the start of a PNG signature must fail to decode.
    EXPECT_FALSE(platform->decode_png({0x89, 'P', 'N', 'G'}));
}

}  // namespace
}  // namespace korvanel::desktop_test
