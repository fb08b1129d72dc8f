// The main window of the real program over real engines: the client folders in the
// sidebar, the footer's pause control against the engine and the tray, and the update
// banner.

#include <fmt/format.h>

#include <cstdlib>

#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::TrayClient;
using desktop_test::wait_until;

class Shell : public EndToEnd {
protected:
    fs::path synced_folder() const { return documents() / "EMPRESES"; }

    void enter_main_screen() {
        start();
        set_up_this_computer();
        press("Obre Korvanel Sync");
        ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] nav')")) << app_state();
    }

    // The client entries as the sidebar shows them, with the mark of each ("" for none).
    OrderedJson client_entries() {
        return page(R"JS(return [...document.querySelectorAll("nav [data-client-list] li")].map((li) => [
            li.textContent, li.querySelector("[data-client-mark]")?.getAttribute("aria-label") ?? ""]);)JS");
    }

    std::string footer_word() {
        OrderedJson v = page("return document.querySelector('[data-sync-word]')?.textContent ?? ''");
        return v.is_string() ? v.get<std::string>() : "";
    }

    // Whether the engine has the synced folder paused, or nothing when it does not answer.
    std::optional<bool> engine_folder_paused() {
        OrderedJson folders = local_rest("/rest/config/folders");
        if (!folders.is_array() || folders.size() != 1) return std::nullopt;
        return folders[0].value("paused", false);
    }

    // The tray's first item, which says how the synced folder stands.
    std::string tray_status(TrayClient& tray) {
        auto items = tray.layout();
        return items.empty() ? "" : items[0].label;
    }
};

TEST_F(Shell, SidebarListsTheClientFoldersWithAConflictCopyMarked) {
    enter_main_screen();
    // Folders made while the program runs reach the sidebar by the engine's change events
    // or the next poll; a file at the root is not a client.
    test::touch(synced_folder() / "Bàrbara Puig" / "factura-0142.pdf", "factura\n");
    fs::create_directories(synced_folder() / "Àlex Ferrer");
    fs::create_directories(synced_folder() / "Àlex Ferrer.sync-conflict-20261216-101500-ABCDEFG");
    test::touch(synced_folder() / "llegiu-me.txt", "hola\n");

    const OrderedJson expected = OrderedJson::parse(R"([
        ["Àlex Ferrer", ""],
        ["Àlex Ferrer.sync-conflict-20261216-101500-ABCDEFG", "No s’ha pogut sincronitzar"],
        ["Bàrbara Puig", ""]])");
    EXPECT_TRUE(wait_until([&] { return client_entries() == expected; }, 60s)) << dump_compact(client_entries());

    // A client entry opens its folder view, which is remembered for the next start.
    press("Bàrbara Puig");
    EXPECT_TRUE(page_until("document.querySelector('[data-view=folder]')"));
    EXPECT_EQ(page("return localStorage.getItem('korvanel-sync.view')"), R"({"kind":"folder","path":"/Bàrbara Puig"})");
}

TEST_F(Shell, FooterPausesAndResumesTheEngineAndTheTraySaysTheSame) {
    enter_main_screen();
    // The tray is served on the case's own bus, as the program's other services are.
    // This process has not used a session bus before, so the tray client connects to it.
    const std::string bus = "unix:path=" + (home().runtime() / "bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    TrayClient tray(app().pid());
    ASSERT_TRUE(tray.found()) << "no status notifier item on the bus";

    ASSERT_TRUE(page_until("document.querySelector('button[aria-label=\"Posa en pausa\"]')", 120s)) << footer_word();
    ASSERT_TRUE(wait_until([&] { return engine_folder_paused() == false; }));

    page("document.querySelector('button[aria-label=\"Posa en pausa\"]').click(); return true;");
    EXPECT_TRUE(wait_until([&] { return engine_folder_paused() == true; })) << "the engine's folder did not pause";
    EXPECT_TRUE(wait_until([&] { return footer_word() == "En pausa"; })) << footer_word();
    EXPECT_EQ(page("return document.querySelector('[data-sync-hint]')?.textContent"),
              "Els fitxers no es mouen fins que la reprenguis.");
    EXPECT_TRUE(wait_until([&] { return tray_status(tray) == "En pausa"; })) << tray_status(tray);

    ASSERT_TRUE(page_until("document.querySelector('button[aria-label=\"Reprèn\"]')"));
    page("document.querySelector('button[aria-label=\"Reprèn\"]').click(); return true;");
    EXPECT_TRUE(wait_until([&] { return engine_folder_paused() == false; })) << "the engine's folder did not resume";
    EXPECT_TRUE(wait_until([&] { return footer_word() != "En pausa" && footer_word() != ""; })) << footer_word();
    EXPECT_TRUE(wait_until([&] { return tray_status(tray) != "En pausa"; })) << tray_status(tray);
    EXPECT_TRUE(page_until("document.querySelector('button[aria-label=\"Posa en pausa\"]')"));
}

TEST_F(Shell, UpdateReadyShowsTheBannerOverEveryView) {
    enter_main_screen();
    EXPECT_EQ(page("return document.querySelector('[data-update-banner]') === null"), true);
    OrderedJson sent = app().request({{"op", "emit"}, {"event", "update:ready"}, {"payload", "0.12.0"}});
    ASSERT_EQ(sent.value("ok", false), true) << dump_compact(sent);
    ASSERT_TRUE(page_until("document.querySelector('[data-update-banner]')"));
    EXPECT_EQ(page("return document.querySelector('[data-update-banner] p').textContent"),
              "Hi ha una versió nova. S’instal·larà quan tanquis la finestra.");
    press("Configuració");
    EXPECT_TRUE(page_until("document.querySelector('[data-view=settings] [data-update-banner]')"));
}

// Pictures of the real window in each footer state, light and dark, at the two sizes the
// window is judged at. Only when KORVANEL_E2E_SCREENSHOTS names a folder to write them to.
TEST_F(Shell, WindowScreenshots) {
    const char* out = std::getenv("KORVANEL_E2E_SCREENSHOTS");
    if (!out || !*out) GTEST_SKIP() << "KORVANEL_E2E_SCREENSHOTS is not set";
    fs::create_directories(out);
    enter_main_screen();
    for (const char* name : {"Bàrbara Puig", "Àlex Ferrer", "Ferreteria Sòria", "Construccions Vidal i Fills, SL"})
        fs::create_directories(synced_folder() / name);
    fs::create_directories(synced_folder() / "Àlex Ferrer.sync-conflict-20261216-101500-ABCDEFG");
    ASSERT_TRUE(wait_until([&] { return client_entries().size() == 5; }, 60s)) << dump_compact(client_entries());
    press("Ferreteria Sòria");

    const OrderedJson base = {{"toDownload", 0}, {"toUpload", 0}, {"problems", 0}, {"currentFile", nullptr},
                              {"folderPath", synced_folder().string()}, {"folderId", "x"}};
    auto overview = [&](const char* state, OrderedJson more) {
        OrderedJson o = base;
        o["state"] = state;
        // Three minutes ago, by the page's own clock.
        o["checkedAt"] = page("return Date.now() - 180000").get<double>();
        for (auto& [key, value] : more.items()) o[key] = value;
        return o;
    };
    const std::pair<const char*, OrderedJson> states[] = {
        {"starting", overview("starting", OrderedJson::object())},
        {"paused", overview("paused", OrderedJson::object())},
        {"connecting", overview("connecting", OrderedJson::object())},
        {"offline", overview("offline", OrderedJson::object())},
        {"problems", overview("problems", {{"problems", 1200}})},
        {"syncing", overview("syncing", {{"toDownload", 1000}, {"toUpload", 200}, {"currentFile", "Ferreteria Sòria/2026/factura-0142.pdf"}})},
        {"upToDate", overview("upToDate", OrderedJson::object())},
    };
    for (const char* scheme : {"light", "dark"}) {
        if (std::string(scheme) == "dark") {
            stop();
            ::setenv("GTK_THEME", "Adwaita:dark", 1);
            start();
            ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] nav [data-client-list] li')"));
        }
        for (auto [width, height] : {std::pair{1080, 700}, std::pair{760, 480}}) {
            const unsigned long xid = app().state().value("xid", 0ul);
            ASSERT_EQ(desktop_test::run_program({"xdotool", "windowsize", std::to_string(xid), std::to_string(width),
                                                 std::to_string(height)}), 0);
            ASSERT_TRUE(page_until("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)))
                << dump_compact(page("return [innerWidth, innerHeight]"));
            for (const auto& [name, payload] : states) {
                OrderedJson sent = app().request({{"op", "emit"}, {"event", "sync:overview"}, {"payload", payload}});
                ASSERT_EQ(sent.value("ok", false), true) << dump_compact(sent);
                ASSERT_TRUE(page_until(std::string("document.querySelector('[data-sync-state=") + name + "]')"));
                const fs::path file = fs::path(out) / fmt::format("window-{}-{}-{}x{}.png", name, scheme, width, height);
                EXPECT_EQ(desktop_test::run_program({"import", "-window", std::to_string(xid), file.string()}), 0);
            }
        }
    }
    ::unsetenv("GTK_THEME");
}

}  // namespace
}  // namespace korvanel::e2e
