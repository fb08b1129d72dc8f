// Activity in the real program: a file that reaches the server's folder shows under
// "Avui" with the delivery state the web API gives it, its client can be told from
// the row, and a waiting batch shows its card until "Envia ara" sends it.

#include <fmt/format.h>

#include <ctime>

#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::wait_until;

class Activity : public EndToEnd {
protected:
    void enter_activity(bool batching) {
        OrderedJson call = {{"method", "setBatching"}, {"args", OrderedJson::array({{{"enabled", batching}}})}};
        service().control("POST", "/__control/call", call);
        start();
        set_up_this_computer();
        press("Obre Korvanel Sync");
        ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
    }

    // The rows of the list (not of the cards), as they are announced.
    OrderedJson rows() {
        return page(R"JS(return [...document.querySelectorAll("[role=listbox] [role=option][id^=row-]")].map((r) => r.getAttribute("aria-label"));)JS");
    }

    // The local calendar day (as the program, which shares our time zone, sees it).
    static int local_day() {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        localtime_r(&now, &parts);
        return parts.tm_year * 400 + parts.tm_yday;
    }

    std::size_t requests_to(const std::string& route) {
        OrderedJson log = service().control("GET", "/__control/requests?route=" + route);
        return log.is_array() ? log.size() : 0;
    }
};

TEST_F(Activity, AFileOnTheServerShowsTodayAndItsClientCanBeToldFromTheRow) {
    enter_activity(false);
    const int day_before = local_day();
    test::touch(service().server_folder() / "Bàrbara Puig" / "factura-0142.pdf", "factura\n");

    // The server engine reports it, the web API lists it, and the view reads it at its next
    // load (a change event from this computer's engine, or the 30 s poll).
    EXPECT_TRUE(wait_until([&] { return rows() == OrderedJson::array({"factura-0142.pdf, Al dia"}); }, 90s))
        << dump_compact(rows());
    // The heading is the file's day as seen at drawing time: a run that crosses midnight may
    // rightly read "Ahir".
    const OrderedJson headings = page("return [...document.querySelectorAll('[role=listbox] h2')].map((h) => h.textContent)");
    if (local_day() == day_before)
        EXPECT_EQ(headings, OrderedJson::array({"Avui"}));
    else
        EXPECT_TRUE(headings == OrderedJson::array({"Avui"}) || headings == OrderedJson::array({"Ahir"})) << dump_compact(headings);

    // The web API now says the client was not told: the row offers to tell it.
    OrderedJson status = {{"method", "setPathStatus"},
                          {"args", OrderedJson::array({"/Bàrbara Puig/factura-0142.pdf",
                                                       {{"notification", {{"state", "not_notified"}}}}})}};
    service().control("POST", "/__control/call", status);
    ASSERT_TRUE(page_until("buttonNamed('Avisa el client')", 60s)) << dump_compact(rows());
    EXPECT_EQ(rows(), OrderedJson::array({"factura-0142.pdf, Sense avís"}));

    press("Avisa el client");
    ASSERT_TRUE(page_until("document.querySelectorAll('[role=dialog] li').length === 2"));
    press("Envia l’avís");
    EXPECT_TRUE(page_until("[...document.querySelectorAll('[role=alert]')].some((a) => a.textContent === 'Avís enviat a 2 persones.')"));
    EXPECT_EQ(requests_to("POST%20%2Ffiles%2Fnotify"), 1u);
    // The view reads the list again after the dialog: the web API now reports the mail sent.
    EXPECT_TRUE(wait_until([&] { return rows() == OrderedJson::array({"factura-0142.pdf, Enviat"}); }, 30s))
        << dump_compact(rows());
}

TEST_F(Activity, AWaitingBatchShowsItsCardAndSendNowEmptiesIt) {
    enter_activity(true);
    test::touch(service().server_folder() / "Bàrbara Puig" / "nomina.pdf", "nomina\n");

    ASSERT_TRUE(page_until("document.querySelector('[data-waiting-card] h3')?.textContent === 'Per enviar a Bàrbara Puig'", 90s))
        << dump_compact(rows());
    EXPECT_EQ(page("return document.querySelector('[data-waiting-card] [role=option]').getAttribute('aria-label')"),
              "nomina.pdf, S’enviarà aviat");
    EXPECT_EQ(rows(), OrderedJson::array());

    press("Envia ara");
    ASSERT_TRUE(page_until("document.querySelector('[role=dialog]')"));
    EXPECT_EQ(page("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Envia ara').click(); return true;"), true);
    EXPECT_TRUE(page_until("[...document.querySelectorAll('[role=alert]')].some((a) => a.textContent === 'Avís enviat.')"));
    EXPECT_TRUE(page_until("!document.querySelector('[data-waiting-card]')", 30s));
    EXPECT_EQ(requests_to("POST%20%2Ffiles%2Fnotify%2Fpending"), 1u);
    // The file leaves the card for the list, first marked as being sent, then as the web API has it.
    EXPECT_TRUE(wait_until([&] {
        OrderedJson r = rows();
        return r.is_array() && r.size() == 1 && (r[0] == "nomina.pdf, Enviant-se" || r[0] == "nomina.pdf, Enviat");
    }, 30s)) << dump_compact(rows());
}

// A list of events far larger than any the web API sends (20 MB of well-formed events) is
// refused by the host's fetch: the view shows its failure state instead of freezing on it,
// and the next good answer brings the list.
TEST_F(Activity, AnOversizedAnswerShowsTheFailureStateAndTheNextAnswerBringsTheList) {
    OrderedJson file = {{"method", "addFile"}, {"args", OrderedJson::array({"/Bàrbara Puig/factura-0142.pdf"})}};
    const std::string event = dump_compact(service().control("POST", "/__control/call", file)["event"]);
    const std::size_t copies = 20'000'000 / (event.size() + 1);
    OrderedJson fault = {{"route", "GET /file-events"},
                         {"status", 200},
                         {"headers", {{"Content-Type", "application/json"}}},
                         {"prefix", "{\"items\":["},
                         {"body", event + ","},
                         {"repeat", copies},
                         {"suffix", event + fmt::format(R"(],"pagination":{{"page":1,"limit":50,"total":{},"nextPage":null}}}})",
                                                        copies + 1)}};
    service().control("POST", "/__control/fault", fault);
    enter_activity(false);
    ASSERT_TRUE(page_until("document.body.textContent.includes('No s’ha pogut carregar l’activitat.')", 60s))
        << dump_compact(rows());

    service().control("DELETE", "/__control/fault");
    press("Torna-ho a provar");
    EXPECT_TRUE(wait_until([&] {
        OrderedJson r = rows();
        return r.is_array() && r.size() == 1 && r[0].get<std::string>().starts_with("factura-0142.pdf, ");
    }, 30s)) << dump_compact(rows());
    EXPECT_FALSE(page("return document.body.textContent.includes('No s’ha pogut carregar l’activitat.')"));
}

}  // namespace
}  // namespace korvanel::e2e
