// A new user's whole way through the real program, in one run: sign in, set this computer
// up, see a file arrive in Activity, open its client's folder, move a file to another
// client, tell a client about a file from its row, look at the settings and quit.
//
// When KORVANEL_E2E_SCREENSHOTS names a folder, every step leaves a picture of the real
// window there, named after the step, the colour scheme (GTK_THEME "…:dark" gives the dark
// one) and the window size (KORVANEL_E2E_WINDOW_SIZE, "1080x700" unless set).

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/engine_fixture.h"
#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::run_program;
using desktop_test::wait_until;

class Tour : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (const char* out = std::getenv("KORVANEL_E2E_SCREENSHOTS"); out && *out) {
            m_pictures = out;
            fs::create_directories(m_pictures);
        }
        if (const char* size = std::getenv("KORVANEL_E2E_WINDOW_SIZE"); size && *size)
            std::sscanf(size, "%dx%d", &m_width, &m_height);
        const char* theme = std::getenv("GTK_THEME");
        m_scheme = theme && std::string(theme).ends_with(":dark") ? "dark" : "light";
    }

    // A picture of the real window as it stands, at the tour's size; nothing when no folder
    // was named for them.
    void picture(const std::string& step) {
        if (m_pictures.empty()) return;
        unsigned long xid = 0;
        ASSERT_TRUE(wait_until([&] {
            xid = app().state().value("xid", 0ul);
            return xid != 0;
        })) << "the window has no id";
        const std::string fits = fmt::format("innerWidth === {} && innerHeight === {}", m_width, m_height);
        if (page("return " + fits) != true) {
            ASSERT_EQ(run_program({"xdotool", "windowsize", std::to_string(xid), std::to_string(m_width),
                                   std::to_string(m_height)}), 0);
            ASSERT_TRUE(page_until(fits)) << dump_compact(page("return [innerWidth, innerHeight]"));
        }
        // Let transitions and the toolkit's own drawing settle before the picture.
        page("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))); return true;");
        const fs::path file =
            m_pictures / fmt::format("tour-{:02}-{}-{}-{}x{}.png", ++m_step, step, m_scheme, m_width, m_height);
        EXPECT_EQ(run_program({"import", "-window", std::to_string(xid), file.string()}), 0) << file;
    }

    // Runs a click on the first element that the selector finds, inside the page.
    void click(const std::string& selector) {
        OrderedJson clicked = page(fmt::format("const e = document.querySelector({}); if (!e) return false; e.click(); return true;",
                                               dump_compact(OrderedJson(selector))));
        ASSERT_EQ(clicked, true) << "nothing to click at " << selector;
    }

    // Presses the button of the open dialog whose text is `label`.
    void press_in_dialog(const std::string& label, int delay_ms = 0) {
        ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
        OrderedJson pressed = page(fmt::format(
            "const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === {});"
            "if (!b) return false; setTimeout(() => b.click(), {}); return true;",
            dump_compact(OrderedJson(label)), delay_ms));
        ASSERT_EQ(pressed, true) << "no button " << label << " in the dialog";
    }

    bool toast_says(const std::string& text) {
        return page_until(fmt::format("[...document.querySelectorAll('[role=alert]')].some((a) => a.textContent === {})",
                                      dump_compact(OrderedJson(text))));
    }

    OrderedJson activity_rows() {
        return page(R"JS(return [...document.querySelectorAll("[role=listbox] [role=option][id^=row-]")].map((r) => r.getAttribute("aria-label"));)JS");
    }

    OrderedJson folder_rows() {
        return page(R"JS(return [...document.querySelectorAll("[data-folder-browser] [role=option]")].map((r) => r.getAttribute("aria-label"));)JS");
    }

    fs::path synced_folder() const { return documents() / "EMPRESES"; }

private:
    fs::path m_pictures;
    std::string m_scheme;
    int m_width = 1080, m_height = 700, m_step = 0;
};

TEST_F(Tour, ANewUserFromSignInToQuit) {
    // Files reach their clients at once, so that the row offers to tell the client.
    service().control("POST", "/__control/call",
                      {{"method", "setBatching"}, {"args", OrderedJson::array({{{"enabled", false}}})}});
    start();

    // Sign in.
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=login]') && buttonNamed('Inicia la sessió')"));
    picture("sign-in");
    fill("Correu electrònic", service().email());
    fill("Contrasenya", service().password());
    picture("sign-in-filled");
    press("Inicia la sessió");

    // The set-up wizard, with what it proposes.
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << alert_text();
    picture("setup-welcome");
    press("Comença");
    ASSERT_TRUE(page_until("document.querySelector('input[name=deviceName]')?.value !== ''")) << "no proposals";
    picture("setup-pick");
    press("Següent");
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=done]') || document.querySelector('[role=alert]')", 120s));
    ASSERT_EQ(setup_step(), "done") << alert_text();
    picture("setup-done");
    press("Obre Korvanel Sync");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
    picture("activity-empty");

    // Files written into the server's folder show in Activity, and reach this computer.
    const fs::path server = service().server_folder();
    test::touch(server / "Bàrbara Puig" / "factura-0142.pdf", "factura\n");
    test::touch(server / "Bàrbara Puig" / "nomina-novembre.pdf", "nomina\n");
    test::touch(server / "Àlex Ferrer" / "contracte.pdf", "contracte\n");
    EXPECT_TRUE(wait_until([&] { return activity_rows().size() == 3; }, 90s)) << dump_compact(activity_rows());
    picture("activity-files");

    // The web API tells how each stands: the clients of two were told, one was not.
    auto notification = [&](const std::string& path, const char* state) {
        service().control("POST", "/__control/call",
                          {{"method", "setPathStatus"},
                           {"args", OrderedJson::array({path, {{"notification", {{"state", state}}}}})}});
    };
    notification("/Bàrbara Puig/factura-0142.pdf", "not_notified");
    notification("/Bàrbara Puig/nomina-novembre.pdf", "notified");
    notification("/Àlex Ferrer/contracte.pdf", "notified");
    EXPECT_TRUE(page_until("buttonNamed('Avisa el client')", 60s)) << dump_compact(activity_rows());
    picture("activity-statuses");

    // A client's folder, from its entry in the sidebar.
    ASSERT_TRUE(wait_until([&] { return fs::exists(synced_folder() / "Bàrbara Puig" / "nomina-novembre.pdf") &&
                                        fs::exists(synced_folder() / "Àlex Ferrer" / "contracte.pdf"); }, 90s))
        << "the files did not reach this computer";
    press("Bàrbara Puig");
    ASSERT_TRUE(page_until("document.querySelector('[data-folder-browser]')"));
    const OrderedJson two_files = OrderedJson::array({"factura-0142.pdf, Sense avís", "nomina-novembre.pdf, Enviat"});
    EXPECT_TRUE(wait_until([&] { return folder_rows() == two_files; }, 60s)) << dump_compact(folder_rows());
    picture("client-folder");

    // Move one file to the other client's folder.
    click("[data-folder-browser] [data-select-key='/Bàrbara Puig/nomina-novembre.pdf']");
    ASSERT_TRUE(page_until("buttonNamed('Mou a…')"));
    picture("client-folder-selected");
    press("Mou a…");
    ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
    picture("move-dialog");
    // It opens on the folder shown; up to the top, then into the other client.
    press_in_dialog("Korvanel");
    ASSERT_TRUE(page_until("[...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === 'Àlex Ferrer')"));
    press_in_dialog("Àlex Ferrer");
    ASSERT_TRUE(page_until("[...document.querySelectorAll('[role=dialog] *')].some((e) => e.childElementCount === 0 && e.textContent.startsWith('Passaran a ser de'))"));
    picture("move-dialog-other-client");
    press_in_dialog("Mou aquí");
    EXPECT_TRUE(toast_says("Fitxer mogut.")) << alert_text();
    EXPECT_TRUE(wait_until([&] { return fs::exists(synced_folder() / "Àlex Ferrer" / "nomina-novembre.pdf"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return folder_rows() == OrderedJson::array({"factura-0142.pdf, Sense avís"}); }, 30s))
        << dump_compact(folder_rows());
    picture("client-folder-after-move");

    // Tell the client about the file that no one was told of, from its row.
    click("[data-folder-browser] [data-select-key='/Bàrbara Puig/factura-0142.pdf'] button");
    ASSERT_TRUE(page_until("document.querySelectorAll('[role=dialog] li').length === 2"));
    picture("notify-dialog");
    press_in_dialog("Envia l’avís");
    EXPECT_TRUE(toast_says("Avís enviat a 2 persones."));
    EXPECT_TRUE(wait_until([&] { return folder_rows() == OrderedJson::array({"factura-0142.pdf, Enviat"}); }, 30s))
        << dump_compact(folder_rows());
    picture("client-folder-notified");
    press("Activitat");
    ASSERT_TRUE(page_until("!buttonNamed('Avisa el client')"));
    picture("activity-after");

    // The settings.
    press("Configuració");
    ASSERT_TRUE(page_until("document.querySelector('[data-settings-body]')"));
    picture("settings");

    // Quit: the program ends with code 0 and leaves no engine behind.
    ASSERT_FALSE(test::processes_of_home(engine_home()).empty()) << "no engine to stop";
    press("Surt i atura la sincronització");
    ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
    picture("quit-confirm");
    press_in_dialog("Surt i atura la sincronització", 200);
    EXPECT_EQ(app().wait_exit(60s), 0) << "the program did not exit with code 0";
    EXPECT_TRUE(wait_until([&] { return test::processes_of_home(engine_home()).empty(); }, 30s))
        << "an engine of this home still runs";
}

}  // namespace
}  // namespace korvanel::e2e
