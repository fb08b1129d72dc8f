// The real program against a web API that misbehaves: a clock that runs ahead of this
// computer's, and answers holding items the page cannot read. The user stays signed in
// while the session is good, and a view shows what it can.

#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

using desktop_test::wait_until;

class WebApiFaults : public EndToEnd {
protected:
    void enter_activity() {
        start();
        set_up_this_computer();
        press("Obre Korvanel Sync");
        ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
    }

    // Leaving Activity and coming back loads it at once, without waiting for its poll.
    void reopen_activity() {
        press("Configuració");
        ASSERT_TRUE(page_until("!document.querySelector('[role=listbox][aria-label=Activitat]')"));
        press("Activitat");
    }

    OrderedJson call(const std::string& method, const OrderedJson& args = OrderedJson::array()) {
        return service().control("POST", "/__control/call", {{"method", method}, {"args", args}});
    }

    std::size_t requests_to(const std::string& route) {
        OrderedJson log = service().control("GET", "/__control/requests?route=" + route);
        return log.is_array() ? log.size() : 0;
    }

    std::string stored_access_token() {
        auto tokens = stored_tokens();
        if (!tokens) return "";
        OrderedJson pair = OrderedJson::parse(*tokens, nullptr, false);
        return pair.is_object() ? pair["accessToken"].value("token", "") : "";
    }

    // The rows of the list (not of the cards), as they are announced.
    OrderedJson rows() {
        return page(R"JS(return [...document.querySelectorAll("[role=listbox] [role=option][id^=row-]")].map((r) => r.getAttribute("aria-label"));)JS");
    }
};

TEST_F(WebApiFaults, AServerClockAheadRenewsTheSessionInsteadOfSigningOut) {
    enter_activity();
    call("addFile", OrderedJson::array({"/Bàrbara Puig/factura-0142.pdf"}));
    const std::string before = stored_access_token();
    ASSERT_FALSE(before.empty());

    // The web API's clock runs 16 minutes ahead: the access token the page still counts as
    // good for another quarter of an hour has run out there.
    service().control("POST", "/__control/clock", {{"advance", 16 * 60'000}});
    service().control("DELETE", "/__control/requests");
    reopen_activity();
    ASSERT_TRUE(wait_until([&] { return rows() == OrderedJson::array({"factura-0142.pdf, Al dia"}); }, 60s))
        << app_state() << " " << dump_compact(rows());
    EXPECT_EQ(app_state(), "main");
    // One renewal for all the requests that were refused together (the stand-in spends a
    // refresh token on use and ends the whole session when a spent one comes back).
    EXPECT_EQ(requests_to("GET%20%2Fauth%2Frefresh"), 1u);
    const std::string renewed = stored_access_token();
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, before);
    reopen_activity();
    ASSERT_TRUE(page_until("document.querySelectorAll('[role=listbox] [role=option][id^=row-]').length === 1"));
    EXPECT_EQ(app_state(), "main");

    // A session the web API has ended is over: the renewal is refused, and sign-in shows
    // (at the next request of any view or poll).
    call("revokeSessions");
    press("Configuració");
    EXPECT_TRUE(page_until("document.querySelector('[data-app-state=login]')", 60s)) << app_state();
    EXPECT_FALSE(stored_tokens().has_value()) << "the ended session's tokens stayed stored";
}

TEST_F(WebApiFaults, ActivityListsTheGoodRowsOfAnAnswerWithItemsItCannotRead) {
    enter_activity();
    const auto event = [](const std::string& id, const std::string& path, OrderedJson changes = OrderedJson::object()) {
        OrderedJson e = {{"identifier", id}, {"action", "modified"}, {"filePath", path},
                         {"fileName", path.substr(path.rfind('/') + 1)}, {"fileId", "f-" + id},
                         {"workspaceId", "Bàrbara Puig"}, {"createdAt", "2026-12-16T09:00:00.000Z"},
                         {"actorName", "Anna"}};
        e.update(changes);
        return e;
    };
    OrderedJson items = OrderedJson::array({
        event("1", "/Bàrbara Puig/factura-0142.pdf"),
        nullptr,
        42,
        event("2", "/Bàrbara Puig/b.pdf", {{"action", nullptr}}),
        event("3", "/Bàrbara Puig/c.pdf", {{"filePath", OrderedJson::object()}}),
        event("4", "/Bàrbara Puig/d.pdf", {{"notifications", "x"}}),
        event("10", "/Bàrbara Puig/e.pdf", {{"fileName", 42}}),
        event("5", "../../etc/passwd"),
        event("6", "\\..\\..\\outside\\secret.txt"),
        event("7", std::string("/Bàrbara Puig/nul") + '\0' + ".pdf"),
        event("8", "/Bàrbara Puig/line\nbreak.pdf"),
        event("9", "/Jordi Vidal/contracte.pdf"),
    });
    service().control("POST", "/__control/fault",
                      {{"route", "GET /file-events"},
                       {"status", 200},
                       {"json", {{"items", items}, {"pagination", {{"nextPage", nullptr}}}}}});
    reopen_activity();
    ASSERT_TRUE(wait_until([&] { return rows().size() == 2; }, 60s)) << dump_compact(rows());
    EXPECT_EQ(rows(), OrderedJson::array({"factura-0142.pdf, Modificat", "contracte.pdf, Modificat"}));
    // The view itself is there, not the fallback of a screen that failed to draw.
    EXPECT_EQ(page("return document.querySelector('[role=listbox]').getAttribute('aria-label')"), "Activitat");
    EXPECT_EQ(alert_text(), "");
}

}  // namespace
}  // namespace korvanel::e2e
