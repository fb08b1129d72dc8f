// First run of the real program against the web API's stand-in and a real server engine:
// sign-in, the setup wizard, and what the computer holds afterwards.

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "common/files.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::wait_until;

std::string this_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

bool connected(const OrderedJson& connections, const std::string& device_id) {
    return connections.is_object() && connections["connections"].is_object() &&
           connections["connections"].contains(device_id) &&
           connections["connections"][device_id].value("connected", false);
}

bool has_folder(const OrderedJson& folders, const std::string& id) {
    if (!folders.is_array()) return false;
    for (const auto& folder : folders)
        if (folder.value("id", "") == id) return true;
    return false;
}

constexpr const char* setup_record = "return localStorage.getItem('korvanel-sync.setup')";
constexpr const char* server_folder_id = "korvanel-anna";

using Onboarding = EndToEnd;

TEST_F(Onboarding, FirstSignInSetsUpThisComputerAndFilesTravelBothWays) {
    start();
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=login]')")) << app_state();

    sign_in(service().email(), service().password());
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << alert_text();
    // The pair is in the Secret Service, as the text the page handed over.
    auto tokens = stored_tokens();
    ASSERT_TRUE(tokens.has_value()) << "no session tokens in the Secret Service";
    OrderedJson pair = OrderedJson::parse(*tokens, nullptr, false);
    ASSERT_TRUE(pair.is_object()) << *tokens;
    EXPECT_TRUE(pair["accessToken"]["token"].is_string());
    EXPECT_TRUE(pair["refreshToken"]["expiration"].is_string());

    press("Comença");
    ASSERT_TRUE(page_until("document.querySelector('input[name=deviceName]')?.value !== ''"));
    const fs::path folder = documents() / "EMPRESES";
    EXPECT_EQ(page("return document.querySelector('[data-folder-button]').textContent"), folder.string());
    EXPECT_EQ(page("return document.querySelector('input[name=deviceName]').value"), this_host_name());

    press("Següent");
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=done]') || document.querySelector('[role=alert]')", 120s));
    ASSERT_EQ(setup_step(), "done") << alert_text();
    EXPECT_EQ(page("return document.querySelector('h1').textContent"), "Ja està tot a punt!");

    // The web API knows this computer by its engine's ID and the proposed name.
    const std::string my_id = local_rest("/rest/system/status").value("myID", "");
    ASSERT_FALSE(my_id.empty());
    OrderedJson devices = service().control("GET", "/__control/state")["devices"];
    ASSERT_EQ(devices.size(), 1u) << dump_compact(devices);
    EXPECT_EQ(devices[0]["syncthingId"], my_id);
    EXPECT_EQ(devices[0]["name"], this_host_name());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(home().config() / "autostart" / "com.korvanel.sync.desktop"));

    // The two engines see each other.
    EXPECT_TRUE(wait_until([&] { return connected(local_rest("/rest/system/connections"), service().server_device_id()); }, 90s))
        << dump_compact(local_rest("/rest/system/connections"));
    EXPECT_TRUE(wait_until([&] { return connected(service().server_rest("/rest/system/connections"), my_id); }, 90s))
        << dump_compact(service().server_rest("/rest/system/connections"));

    // A file that reaches the server arrives here, and one written here reaches the server.
    test::touch(service().server_folder() / "from-server.txt", "des del servidor\n");
    EXPECT_TRUE(wait_until([&] { return test::read(folder / "from-server.txt") == "des del servidor\n"; }, 120s))
        << "the server's file did not arrive";
    test::touch(folder / "from-computer.txt", "des de l'ordinador\n");
    EXPECT_TRUE(wait_until([&] { return test::read(service().server_folder() / "from-computer.txt") == "des de l'ordinador\n"; }, 120s))
        << "this computer's file did not reach the server";

    press("Obre Korvanel Sync");
    EXPECT_TRUE(page_until("document.querySelector('[data-app-state=main]')")) << app_state();
}

TEST_F(Onboarding, ARestartGoesStraightToTheMainScreen) {
    start();
    set_up_this_computer();
    press("Obre Korvanel Sync");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main]')"));
    stop();

    start();
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state]')?.dataset.appState !== 'loading'"));
    EXPECT_EQ(app_state(), "main");
    // The start-up check ran: the engine is up again and the server's addresses were refreshed.
    EXPECT_TRUE(wait_until([&] {
        OrderedJson requests = service().control("GET", "/__control/requests?route=GET%20/devices/server-identity");
        return requests.is_array() && requests.size() >= 2;
    })) << "no second server identity request";
    EXPECT_TRUE(wait_until([&] { return local_rest("/rest/system/status").value("myID", "") != ""; }));
}

TEST_F(Onboarding, AWrongPasswordShowsItsTextAndLeavesNothingHalfDone) {
    start();
    sign_in(service().email(), "not the password");
    ASSERT_TRUE(page_until("document.querySelector('[role=alert]')"));
    EXPECT_EQ(alert_text(), "Correu o contrasenya incorrectes.");
    EXPECT_EQ(app_state(), "login");
    EXPECT_EQ(page("return document.querySelector('input[type=email]').value"), service().email());
    EXPECT_FALSE(stored_tokens().has_value()) << "tokens were stored";
    EXPECT_EQ(page("return localStorage.getItem('korvanel-sync.setup')"), nullptr);
    EXPECT_FALSE(fs::exists(engine_home() / ".gui-port")) << "the engine was started";
    EXPECT_EQ(service().control("GET", "/__control/state")["devices"].size(), 0u);
    OrderedJson requests = service().control("GET", "/__control/requests");
    ASSERT_EQ(requests.size(), 1u) << dump_compact(requests);
    EXPECT_EQ(requests[0]["route"], "POST /auth/login");
    EXPECT_EQ(requests[0]["status"], 401);
}

TEST_F(Onboarding, AFolderTheEngineNoLongerKnowsBringsBackTheWizardAtTheNextStart) {
    start();
    set_up_this_computer();
    press("Obre Korvanel Sync");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main]')"));
    // Someone removes the folder from the engine behind the program's back.
    const HttpAnswer removed = local_rest("DELETE", std::string("/rest/config/folders/") + server_folder_id);
    ASSERT_EQ(removed.status, 200);
    stop();

    start();
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << app_state();
    EXPECT_EQ(page(setup_record), nullptr) << "the setup record stayed";

    // Setting up again gives the engine its folder back.
    press("Comença");
    ASSERT_TRUE(page_until("document.querySelector('input[name=deviceName]')?.value !== ''"));
    press("Següent");
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=done]') || document.querySelector('[role=alert]')", 120s));
    ASSERT_EQ(setup_step(), "done") << alert_text();
    EXPECT_TRUE(has_folder(local_rest("/rest/config/folders"), server_folder_id));
    EXPECT_EQ(service().control("GET", "/__control/state")["devices"].size(), 1u);
}

TEST_F(Onboarding, ASuspendedAccountShowsItsTextAndCanSignInOnceReinstated) {
    start();
    const std::string suspended = service().control("GET", "/__control/info")["accounts"]["suspended"].value("email", "");
    ASSERT_FALSE(suspended.empty());
    sign_in(suspended, service().password());
    ASSERT_TRUE(page_until("document.querySelector('[role=alert]')"));
    EXPECT_EQ(alert_text(), "El teu compte està suspès. Contacta amb l’administrador de Korvanel.");
    EXPECT_EQ(app_state(), "login");
    EXPECT_FALSE(stored_tokens().has_value()) << "tokens were stored";
    EXPECT_FALSE(fs::exists(engine_home() / ".gui-port")) << "the engine was started";

    // The same form, as it was left, signs in once the account is active again.
    service().control("POST", "/__control/call", {{"method", "suspend"}, {"args", OrderedJson::array({suspended, false})}});
    press("Inicia la sessió");
    EXPECT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << alert_text();
    EXPECT_TRUE(stored_tokens().has_value());
}

// The server identity fails while the wizard runs: the screen says so, nothing is claimed
// and the engine gets no folder; the same form then succeeds once the service answers.
struct IdentityFault {
    const char* name;
    OrderedJson fault;
    std::string text;
};

// Test names and failure messages show the case by its name.
void PrintTo(const IdentityFault& c, std::ostream* out) { *out << c.name; }

class WizardIdentityFault : public EndToEnd, public ::testing::WithParamInterface<IdentityFault> {};

TEST_P(WizardIdentityFault, ShowsItsTextAndLeavesNothingHalfDone) {
    const IdentityFault& c = GetParam();
    const std::string route = "GET /devices/server-identity";
    start();
    sign_in(service().email(), service().password());
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << alert_text();
    press("Comença");
    ASSERT_TRUE(page_until("document.querySelector('input[name=deviceName]')?.value !== ''"));

    OrderedJson fault = c.fault;
    fault["route"] = route;
    service().control("POST", "/__control/fault", fault);
    const auto pressed = std::chrono::steady_clock::now();
    press("Següent");
    ASSERT_TRUE(page_until("document.querySelector('[role=alert]')", 180s)) << setup_step();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    std::cout << c.name << ": the wizard showed its failure after " << waited.count() << " ms\n";
    RecordProperty("failure_shown_after_ms", static_cast<int>(waited.count()));

    EXPECT_EQ(setup_step(), "pick");
    EXPECT_EQ(alert_text(), c.text);
    EXPECT_EQ(page(setup_record), nullptr);
    EXPECT_EQ(service().control("GET", "/__control/state")["devices"].size(), 0u);
    EXPECT_EQ(service().control("GET", "/__control/requests?route=POST%20/devices/claim").size(), 0u);
    EXPECT_FALSE(has_folder(local_rest("/rest/config/folders"), server_folder_id));

    // Once the service answers again, the same form finishes the set-up.
    service().control("DELETE", "/__control/fault");
    service().control("POST", "/__control/release", {{"route", route}});
    press("Següent");
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=done]') || document.querySelector('[role=alert]')", 120s));
    ASSERT_EQ(setup_step(), "done") << alert_text();
    EXPECT_EQ(service().control("GET", "/__control/state")["devices"].size(), 1u);
    EXPECT_TRUE(has_folder(local_rest("/rest/config/folders"), server_folder_id));
}

INSTANTIATE_TEST_SUITE_P(
    Onboarding, WizardIdentityFault,
    ::testing::Values(
        // An answer of the web API that is an error: the wizard's own generic text.
        IdentityFault{"ServerError", {{"status", 500}}, "No s'ha pogut completar l'operació. Torna-ho a provar."},
        // No answer at all: the host's fetch gives up on its own and its text is shown as it came.
        IdentityFault{"NoAnswer", {{"hang", true}},
                      "error sending request for url (http://localhost:" + std::to_string(KORVANEL_E2E_API_PORT) +
                          "/api/v2/devices/server-identity): operation timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanel::e2e
