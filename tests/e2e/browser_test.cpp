// The folder browser against the real program, its engine and the web API's stand-in with
// the server's engine: what a person does to a client's files there (delete, drop in, move)
// reaches the disk, the trash and the server's folder.

#include <fmt/format.h>

#include <set>
#include <utility>

#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::wait_until;

class Browser : public EndToEnd {
protected:
    fs::path synced_folder() const { return documents() / "EMPRESES"; }

    // Signs in, sets this computer up with the wizard's proposals, writes `files` (paths
    // under the server's folder) there, waits until all have reached this computer and
    // opens the folder of `client` from the sidebar.
    void open_client_with(const std::string& client, const std::vector<std::string>& files) {
        // Files reach their clients at once: a file held in a batch still counts as arriving,
        // and such a row cannot be selected.
        service().control("POST", "/__control/call",
                          {{"method", "setBatching"}, {"args", OrderedJson::array({{{"enabled", false}}})}});
        start();
        set_up_this_computer();
        press("Obre Korvanel Sync");
        ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
        for (const auto& file : files) test::touch(service().server_folder() / file, file + "\n");
        ASSERT_TRUE(wait_until([&] {
            for (const auto& file : files)
                if (!fs::exists(synced_folder() / file)) return false;
            return true;
        }, 90s)) << "the files did not reach this computer";
        // Their clients were told: the files leave the waiting batch for the folder's list.
        for (const auto& file : files)
            service().control("POST", "/__control/call",
                              {{"method", "setPathStatus"},
                               {"args", OrderedJson::array({"/" + file, {{"notification", {{"state", "notified"}}}}})}});
        press(client);
        ASSERT_TRUE(page_until("document.querySelector('[data-folder-browser]')"));
    }

    // The names of the rows the browser shows, sorted.
    OrderedJson folder_names() {
        return page(R"JS(return [...document.querySelectorAll("[data-folder-browser] [role=option]")].map((r) => r.getAttribute("aria-label").split(", ")[0]).sort();)JS");
    }

    // Whether the browser comes to show exactly these (sorted) names.
    bool shows(const std::vector<std::string>& names) {
        OrderedJson want = OrderedJson::array();
        for (const auto& name : names) want.push_back(name);
        return wait_until([&] { return folder_names() == want; }, 30s);
    }

    // Clicks the row of `path` (a path under the synced folder, with its leading slash) until
    // it shows selected: a file still arriving cannot be selected, and a reload of the list
    // can drop a selection made just before it. `add` holds Ctrl down, adding to the selection.
    void select(const std::string& path, bool add = false) {
        const std::string row =
            fmt::format("document.querySelector({})",
                        dump_compact(OrderedJson(fmt::format("[data-folder-browser] [data-select-key='{}']", path))));
        const std::string click_until_selected = fmt::format(
            "((e) => {{ if (!e) return false; if (e.getAttribute('aria-selected') === 'true') return true;"
            "e.dispatchEvent(new MouseEvent('click', {{bubbles: true, cancelable: true, ctrlKey: {}}})); return false; }})({})",
            add ? "true" : "false", row);
        ASSERT_TRUE(page_until(click_until_selected, 60s))
            << "could not select " << path << ": " << dump_compact(page("return [...document.querySelectorAll('[data-folder-browser] [role=option]')].map((e) => e.outerHTML.slice(0, 300))"));
    }

    // Presses the button of the open dialog whose text is `label`.
    void press_in_dialog(const std::string& label) {
        ASSERT_TRUE(page_until(fmt::format(
            "[...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === {})",
            dump_compact(OrderedJson(label)))))
            << "no button " << label << " in the dialog";
        page(fmt::format(
            "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === {}).click();"
            "return true;",
            dump_compact(OrderedJson(label))));
    }

    bool toast_says(const std::string& text) {
        return page_until(fmt::format("[...document.querySelectorAll('[role=alert]')].some((a) => a.textContent === {})",
                                      dump_compact(OrderedJson(text))));
    }
};

TEST_F(Browser, DeleteSendsTheFileToTheTrashHereAndRemovesItFromTheServer) {
    open_client_with("Bàrbara Puig", {"Bàrbara Puig/esborrany.pdf", "Bàrbara Puig/factura.pdf"});
    ASSERT_TRUE(shows({"esborrany.pdf", "factura.pdf"})) << dump_compact(folder_names());

    select("/Bàrbara Puig/esborrany.pdf");
    ASSERT_TRUE(page_until("buttonNamed('Elimina')"));
    press("Elimina");
    ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
    EXPECT_TRUE(page_until("document.querySelector('[role=dialog]').textContent.includes('Vols eliminar «esborrany.pdf»?')"));
    press_in_dialog("Elimina");
    EXPECT_TRUE(toast_says("Fitxer eliminat.")) << alert_text();

    // In the trash of this home, with the note that says where it came from.
    const fs::path trash = home().data() / "Trash";
    EXPECT_TRUE(wait_until([&] { return fs::exists(trash / "files" / "esborrany.pdf"); }, 10s));
    EXPECT_EQ(test::read(trash / "files" / "esborrany.pdf"), "Bàrbara Puig/esborrany.pdf\n");
    const fs::path info = trash / "info" / "esborrany.pdf.trashinfo";
    ASSERT_TRUE(fs::exists(info));
    EXPECT_NE(test::read(info).find("[Trash Info]"), std::string::npos) << test::read(info);
    EXPECT_FALSE(fs::exists(synced_folder() / "Bàrbara Puig" / "esborrany.pdf"));

    EXPECT_TRUE(shows({"factura.pdf"})) << dump_compact(folder_names());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(service().server_folder() / "Bàrbara Puig" / "esborrany.pdf"); }, 60s))
        << "the server still holds the file";
    EXPECT_TRUE(fs::exists(service().server_folder() / "Bàrbara Puig" / "factura.pdf"));
}

TEST_F(Browser, AFileDroppedOnAClientFolderIsCopiedInUnderAFreeName) {
    open_client_with("Bàrbara Puig", {"Bàrbara Puig/factura.pdf"});
    ASSERT_TRUE(shows({"factura.pdf"})) << dump_compact(folder_names());

    const fs::path outside = home().root() / "Baixades" / "factura.pdf";
    test::touch(outside, "la del client\n");
    OrderedJson sent = app().request({{"op", "emit"},
                                      {"event", "shell:file-drop"},
                                      {"payload", {{"paths", OrderedJson::array({outside.string()})}}}});
    ASSERT_EQ(sent.value("ok", false), true) << dump_compact(sent);

    EXPECT_TRUE(toast_says("1 fitxer copiat a «Bàrbara Puig».")) << alert_text();
    const fs::path copied = synced_folder() / "Bàrbara Puig" / "factura (2).pdf";
    EXPECT_TRUE(wait_until([&] { return fs::exists(copied); }, 10s));
    EXPECT_EQ(test::read(copied), "la del client\n");
    EXPECT_EQ(test::read(synced_folder() / "Bàrbara Puig" / "factura.pdf"), "Bàrbara Puig/factura.pdf\n");
    EXPECT_EQ(test::read(outside), "la del client\n") << "a drop copies; the dropped file stays";
    EXPECT_TRUE(shows({"factura (2).pdf", "factura.pdf"}))
        << dump_compact(folder_names());

    const fs::path on_server = service().server_folder() / "Bàrbara Puig" / "factura (2).pdf";
    EXPECT_TRUE(wait_until([&] { return fs::exists(on_server); }, 60s)) << "the copy did not reach the server";
    EXPECT_EQ(test::read(on_server), "la del client\n");
}

TEST_F(Browser, FilesMovedToAnotherClientTakeFreeNamesAndTheWebApiHearsOfTheMoveOnce) {
    open_client_with("Bàrbara Puig",
                     {"Bàrbara Puig/factura.pdf", "Bàrbara Puig/nomina.pdf", "Àlex Ferrer/factura.pdf"});
    ASSERT_TRUE(shows({"factura.pdf", "nomina.pdf"})) << dump_compact(folder_names());

    select("/Bàrbara Puig/factura.pdf");
    select("/Bàrbara Puig/nomina.pdf", true);
    ASSERT_TRUE(page_until("document.body.textContent.includes('2 fitxers seleccionats')"));
    press("Mou a…");
    press_in_dialog("Korvanel");
    press_in_dialog("Àlex Ferrer");
    press_in_dialog("Mou aquí");
    EXPECT_TRUE(toast_says("2 fitxers moguts.")) << alert_text();

    const fs::path alex = synced_folder() / "Àlex Ferrer";
    EXPECT_TRUE(wait_until([&] { return fs::exists(alex / "factura (2).pdf") && fs::exists(alex / "nomina.pdf"); }, 10s));
    EXPECT_EQ(test::read(alex / "factura.pdf"), "Àlex Ferrer/factura.pdf\n") << "the file already there was kept";
    EXPECT_EQ(test::read(alex / "factura (2).pdf"), "Bàrbara Puig/factura.pdf\n");
    EXPECT_EQ(test::read(alex / "nomina.pdf"), "Bàrbara Puig/nomina.pdf\n");
    EXPECT_TRUE(shows({})) << dump_compact(folder_names());

    // One plan, told once, with the names the files took.
    std::set<std::pair<std::string, std::string>> told;
    EXPECT_TRUE(wait_until([&] {
        told.clear();
        const OrderedJson state = service().control("GET", "/__control/state");
        for (const auto& move : state["moves"])
            told.emplace(move.value("from", ""), move.value("to", ""));
        return told.size() >= 2;
    }, 30s)) << dump_compact(service().control("GET", "/__control/state")["moves"]);
    OrderedJson posts = service().control("GET", "/__control/requests?route=POST%20/sync/moves");
    EXPECT_EQ(posts.size(), 1u) << dump_compact(posts);
    const std::set<std::pair<std::string, std::string>> plan = {
        {"/Bàrbara Puig/factura.pdf", "/Àlex Ferrer/factura (2).pdf"},
        {"/Bàrbara Puig/nomina.pdf", "/Àlex Ferrer/nomina.pdf"},
    };
    EXPECT_EQ(told, plan) << dump_compact(service().control("GET", "/__control/state")["moves"]);

    // The server's folder ends the same as this computer's.
    const fs::path server = service().server_folder();
    EXPECT_TRUE(wait_until([&] {
        return fs::exists(server / "Àlex Ferrer" / "factura (2).pdf") && fs::exists(server / "Àlex Ferrer" / "nomina.pdf") &&
               !fs::exists(server / "Bàrbara Puig" / "factura.pdf") && !fs::exists(server / "Bàrbara Puig" / "nomina.pdf");
    }, 60s)) << "the server's folder did not follow the move";
    EXPECT_EQ(test::read(server / "Àlex Ferrer" / "factura.pdf"), "Àlex Ferrer/factura.pdf\n");
}

}  // namespace
}  // namespace korvanel::e2e
