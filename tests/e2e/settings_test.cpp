// The settings view of the real program over real engines: ignore patterns that reach the
// engine, moving the synced folder, setting the computer up again, signing out, the
// start-at-login switch and quitting.

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "common/engine_fixture.h"
#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::run_program;
using desktop_test::wait_until;

class Settings : public EndToEnd {
protected:
    fs::path synced_folder() const { return documents() / "EMPRESES"; }
    fs::path autostart_entry() const { return home().config() / "autostart" / "com.korvanel.sync.desktop"; }

    void enter_settings() {
        start();
        set_up_this_computer();
        press("Obre Korvanel Sync");
        ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] nav')")) << app_state();
        press("Configuració");
        ASSERT_TRUE(page_until("document.querySelector('[data-settings-body]')"));
    }

    void open_advanced() {
        press("Opcions avançades");
        ASSERT_TRUE(page_until("document.querySelector('#ignores') && !document.querySelector('#ignores').disabled"));
    }

    std::string footer_word() {
        OrderedJson v = page("return document.querySelector('[data-sync-word]')?.textContent ?? ''");
        return v.is_string() ? v.get<std::string>() : "";
    }

    // Presses the button of the open confirmation whose text is `label`. The press comes a
    // moment after the control answer, so that a confirmation that ends the program does
    // not cut that answer off.
    void confirm(const std::string& label) {
        ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
        OrderedJson pressed = page(fmt::format(
            "const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent === {});"
            "if (!b) return false; setTimeout(() => b.click(), 200); return true;",
            dump_compact(OrderedJson(label))));
        ASSERT_EQ(pressed, true) << "no button " << label << " in the dialog";
    }

    // The folder picker is the toolkit's own dialog: it is driven with the keyboard, the
    // way a person would type a location into it.
    void pick_in_folder_picker(const fs::path& folder) {
        std::string before;
        run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app().pid())}, &before);
        page("document.querySelector('[data-advanced-options] [data-settings-row] button').click(); return true;");
        std::string picker;
        ASSERT_TRUE(wait_until([&] {
            std::string now;
            if (run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app().pid())}, &now) != 0)
                return false;
            for (std::size_t at = 0; at < now.size();) {
                std::size_t end = now.find('\n', at);
                std::string id = now.substr(at, end - at);
                if (!id.empty() && before.find(id) == std::string::npos) picker = id;
                if (end == std::string::npos) break;
                at = end + 1;
            }
            return !picker.empty();
        })) << "no folder picker shown";
        ASSERT_EQ(run_program({"xdotool", "windowfocus", "--sync", picker}), 0);
        ASSERT_EQ(run_program({"xdotool", "key", "--clearmodifiers", "ctrl+l"}), 0);
        ASSERT_EQ(run_program({"xdotool", "type", "--delay", "20", folder.string()}), 0);
        // A typed folder that exists is the choice. On a busy machine the dialog may still be
        // taking in the typed keys when Return comes, and it stays open: Return again, as a
        // person would, until it closes.
        auto picker_shown = [&] {
            std::string now;
            run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app().pid())}, &now);
            return ("\n" + now).find("\n" + picker + "\n") != std::string::npos;
        };
        bool closed = false;
        for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
            std::this_thread::sleep_for(test::scaled(500ms));
            ASSERT_EQ(run_program({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
            closed = wait_until([&] { return !picker_shown(); }, 5s);
        }
        ASSERT_TRUE(closed) << "the folder picker did not take the typed folder";
    }
};

TEST_F(Settings, IgnorePatternsReachTheEngine) {
    enter_settings();
    open_advanced();
    EXPECT_EQ(page("return document.querySelector('#ignores').value"), "");
    // Typed into the text area the way the harness types into fields: the value, then an input event.
    page(R"JS(const area = document.querySelector("#ignores");
        area.focus();
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, "*.tmp\n\n   ~$*  \n(?d).DS_Store");
        area.dispatchEvent(new Event("input", { bubbles: true }));
        return true;)JS");
    press("Desa");
    const fs::path stignore = synced_folder() / ".stignore";
    EXPECT_TRUE(wait_until([&] { return fs::exists(stignore) && test::read(stignore) == "*.tmp\n~$*\n(?d).DS_Store\n"; }))
        << (fs::exists(stignore) ? test::read(stignore) : "no .stignore");
    OrderedJson ignores = local_rest("/rest/db/ignores?folder=" + local_rest("/rest/config/folders")[0].value("id", ""));
    EXPECT_EQ(ignores["ignore"], OrderedJson::parse(R"(["*.tmp","~$*","(?d).DS_Store"])"));

    // Reopening reads them back from the engine.
    press("Opcions avançades");
    open_advanced();
    EXPECT_EQ(page("return document.querySelector('#ignores').value"), "*.tmp\n~$*\n(?d).DS_Store");
}

TEST_F(Settings, MovingTheFolderToAnEmptyPlaceShowsAProblemNotUpToDate) {
    enter_settings();
    // A folder that holds files: the case in which a marker at the new place would make the
    // engine send the deletion of every one of them.
    test::touch(synced_folder() / "Bàrbara Puig" / "factura-0142.pdf", "factura\n");
    const fs::path on_server = service().server_folder() / "Bàrbara Puig" / "factura-0142.pdf";
    ASSERT_TRUE(wait_until([&] { return fs::exists(on_server); }, 120s)) << "the file did not reach the server";
    ASSERT_TRUE(wait_until([&] { return footer_word() == "Tot al dia"; }, 120s)) << footer_word();
    const fs::path moved = documents() / "Nova ubicació";
    fs::create_directories(moved);
    open_advanced();
    pick_in_folder_picker(moved);
    ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')")) << "no confirmation after the picker";
    EXPECT_EQ(page("return document.querySelector('[role=dialog]').getAttribute('aria-label')"),
              "Canvia la ubicació de la carpeta");
    confirm("Desa");
    ASSERT_TRUE(page_until("!document.querySelector('[role=dialog]')", 60s));

    OrderedJson folders = local_rest("/rest/config/folders");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].value("path", ""), moved.string());
    EXPECT_EQ(folders[0].value("paused", true), false);
    OrderedJson record = OrderedJson::parse(page("return localStorage.getItem('korvanel-sync.setup')").get<std::string>());
    EXPECT_EQ(record.value("path", ""), moved.string());
    // The location row follows the engine's overview, which the next refresh brings.
    EXPECT_TRUE(page_until("document.querySelector('[data-settings-row=\"Ubicació\"] [data-row-value]').textContent === " +
                           dump_compact(OrderedJson(moved.string())), 60s));

    // The engine finds no marker in the empty folder and stops it: the footer says so.
    EXPECT_TRUE(wait_until([&] { return footer_word() == "1 fitxer amb problemes"; }, 60s)) << footer_word();
    EXPECT_FALSE(fs::exists(moved / ".stfolder"));
    EXPECT_NE(footer_word(), "Tot al dia");
    // Nothing left this computer as a deletion.
    std::this_thread::sleep_for(test::scaled(3s));
    EXPECT_TRUE(fs::exists(on_server));
}

TEST_F(Settings, ReconfigureGoesBackToTheWizard) {
    enter_settings();
    press("Reconfigura");
    confirm("Reconfigura");
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')", 60s)) << app_state();
    EXPECT_EQ(page("return localStorage.getItem('korvanel-sync.setup')"), nullptr);
    EXPECT_TRUE(local_rest("/rest/config/folders").empty());
    // The session stays: the wizard follows at once, without signing in again.
    EXPECT_TRUE(stored_tokens().has_value());
}

TEST_F(Settings, SignOutReturnsToSignInAndKeepsTheSetupRecord) {
    enter_settings();
    ASSERT_TRUE(stored_tokens().has_value());
    const OrderedJson record = page("return localStorage.getItem('korvanel-sync.setup')");
    press("Tanca la sessió");
    confirm("Tanca la sessió");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=login]')", 60s)) << app_state();
    EXPECT_FALSE(stored_tokens().has_value()) << "the session tokens are still in the Secret Service";
    EXPECT_EQ(page("return localStorage.getItem('korvanel-sync.setup')"), record);
    OrderedJson logouts = service().control("GET", "/__control/requests?route=DELETE%20/auth/logout");
    EXPECT_EQ(logouts.size(), 1u) << dump_compact(logouts);
}

TEST_F(Settings, StartAtLoginFollowsTheSwitch) {
    enter_settings();
    // The wizard switched it on.
    const std::string launch_switch = "document.querySelector('[role=switch][aria-label=\"Obre l’aplicació en iniciar sessió\"]')";
    ASSERT_TRUE(page_until(launch_switch + "?.getAttribute('aria-checked') === 'true'"));
    ASSERT_TRUE(fs::exists(autostart_entry()));
    EXPECT_NE(test::read(autostart_entry()).find("--minimized"), std::string::npos);

    page(launch_switch + ".click(); return true;");
    EXPECT_TRUE(page_until(launch_switch + ".getAttribute('aria-checked') === 'false'"));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(autostart_entry()); }));
    page(launch_switch + ".click(); return true;");
    EXPECT_TRUE(page_until(launch_switch + ".getAttribute('aria-checked') === 'true'"));
    EXPECT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }));
}

TEST_F(Settings, QuitLeavesNoEngineRunning) {
    enter_settings();
    ASSERT_FALSE(test::processes_of_home(engine_home()).empty()) << "no engine to stop";
    press("Surt i atura la sincronització");
    confirm("Surt i atura la sincronització");
    EXPECT_EQ(app().wait_exit(60s), 0) << "the program did not exit with code 0";
    EXPECT_TRUE(wait_until([&] { return test::processes_of_home(engine_home()).empty(); }, 30s))
        << "an engine of this home still runs";
}

// Pictures of the settings view in the real window, light and dark, at the two sizes the
// window is judged at: the top, the advanced options and a confirmation. Only when
// KORVANEL_E2E_SCREENSHOTS names a folder to write them to.
TEST_F(Settings, WindowScreenshots) {
    const char* out = std::getenv("KORVANEL_E2E_SCREENSHOTS");
    if (!out || !*out) GTEST_SKIP() << "KORVANEL_E2E_SCREENSHOTS is not set";
    fs::create_directories(out);
    enter_settings();
    for (const char* scheme : {"light", "dark"}) {
        if (std::string(scheme) == "dark") {
            stop();
            ::setenv("GTK_THEME", "Adwaita:dark", 1);
            start();
            ASSERT_TRUE(page_until("document.querySelector('[data-settings-body]')"));
        }
        for (auto [width, height] : {std::pair{1080, 700}, std::pair{760, 480}}) {
            // After a restart the window may not be mapped yet: its id and the resize wait for it.
            unsigned long xid = 0;
            ASSERT_TRUE(wait_until([&] {
                xid = app().state().value("xid", 0ul);
                return xid != 0 && run_program({"xdotool", "windowsize", std::to_string(xid), std::to_string(width),
                                                std::to_string(height)}) == 0;
            })) << dump_compact(app().state());
            ASSERT_TRUE(page_until("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)));
            auto take = [&](const char* name) {
                // Past the disclosure's quarter turn and the dialog's first frames.
                std::this_thread::sleep_for(300ms);
                page("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
                const fs::path file = fs::path(out) / fmt::format("window-settings-{}-{}-{}x{}.png", name, scheme, width, height);
                EXPECT_EQ(run_program({"import", "-window", std::to_string(xid), file.string()}), 0);
            };
            take("top");
            press("Opcions avançades");
            ASSERT_TRUE(page_until("document.querySelector('#ignores') && !document.querySelector('#ignores').disabled"));
            page("const b = document.querySelector('[data-settings-body]'); b.scrollTo(0, b.scrollHeight); return true;");
            take("advanced");
            press("Surt i atura la sincronització");
            ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
            take("confirm-quit");
            press("Cancel·la");
            press("Opcions avançades");
            page("document.querySelector('[data-settings-body]').scrollTo(0, 0); return true;");
        }
    }
    ::unsetenv("GTK_THEME");
}

}  // namespace
}  // namespace korvanel::e2e
