#pragma once

// End-to-end harness: the real program with the real page (built against the web API's
// local stand-in), the stand-in itself with its server engine, a private home whose
// Documents folder exists, and helpers that drive the page the way a person would:
// fill a field, press a button, read what the screen says.
//
// A new case is a TEST_F on `EndToEnd`: start() the program, then use the page, the
// engines and the stand-in through the helpers below.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/ports.h"
#include "desktop/driver.h"
#include "support/json.h"

namespace korvanel::e2e {

using namespace std::chrono_literals;
using desktop_test::App;
using desktop_test::Home;

// One HTTP exchange on loopback; the answer's body parsed as JSON (null when empty).
struct HttpAnswer {
    long status = 0;
    OrderedJson json;
};
HttpAnswer http(const std::string& method, const std::string& url, const std::string& api_key = "",
                const std::string& body = "");

// `node tests/service/cli.mjs --engine --port PORT`: the web API stand-in and the
// server's engine. Stopped (SIGTERM, then waited for) when destroyed.
class LocalService {
public:
    explicit LocalService(int port);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    bool ready() const { return m_ready; }
    const std::string& email() const { return m_email; }
    const std::string& password() const { return m_password; }
    const std::filesystem::path& server_folder() const { return m_folder; }
    const std::string& server_device_id() const { return m_device_id; }
    std::string output() const;

    // The stand-in's control API (GET /__control/state, /__control/requests, …).
    OrderedJson control(const std::string& method, const std::string& path, const OrderedJson& body = nullptr);
    // GET on the server engine's REST interface.
    OrderedJson server_rest(const std::string& path);

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    std::string m_url, m_email, m_password, m_device_id, m_engine_url, m_engine_key;
    std::filesystem::path m_folder, m_output;
};

// The stand-in's port is fixed in the end-to-end page, so every end-to-end case on this
// machine needs it, whichever checkout or build folder it runs from: a case holds this lock
// (a file lock under the temporary folder, waited for) while its stand-in runs.
class PortLock {
public:
    explicit PortLock(int port);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

// A D-Bus session bus and an unlocked gnome-keyring of one case's own: the Secret
// Service item of the session tokens is one per bus, and other suites of the same run
// store and clear theirs on the shared one.
class PrivateBus {
public:
    explicit PrivateBus(const Home& home);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "" when the bus or the keyring did not come up.
    const std::string& address() const { return m_address; }

private:
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    std::string m_address;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program (again, after stop()) on the same home.
    App& start();
    // Ends the program the way the system does (SIGTERM: the exit path stops the engine).
    void stop();
    App& app() { return *m_app; }
    LocalService& service() { return *m_service; }
    const Home& home() const { return m_home; }

    // --- the page ---
    // Runs `body` as an async function in the page and gives back its value.
    OrderedJson page(const std::string& body);
    // Waits until the JavaScript expression is true; false when the (scaled) time ran out.
    bool page_until(const std::string& expression, std::chrono::milliseconds timeout = 30s);
    std::string app_state();    // "loading", "login", "setup" or "main"
    std::string setup_step();   // "welcome", "pick", "running", "done", or "" outside the wizard
    std::string alert_text();   // the screen's error line, or ""
    // Types into the field with this label caption (or CSS selector) the way a person would.
    void fill(const std::string& caption_or_selector, const std::string& value);
    // Presses the button whose text is exactly `label`; fails the test when there is none.
    void press(const std::string& label);
    void sign_in(const std::string& email, const std::string& password);
    // Sign in with the seeded account and run the wizard with its proposals to "done".
    void set_up_this_computer();

    // --- this computer ---
    std::filesystem::path documents() const { return m_home.root() / "Documents"; }
    std::filesystem::path engine_home() const;
    OrderedJson local_rest(const std::string& path);
    // Any request to this computer's engine's REST interface (while the program runs it).
    HttpAnswer local_rest(const std::string& method, const std::string& path);
    // The session tokens as the Secret Service holds them, read back with secret-tool.
    std::optional<std::string> stored_tokens();

private:
    Home m_home;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<PortLock> m_port;
    std::unique_ptr<LocalService> m_service;
    // The listen port of this computer's engine, kept for it while the case runs.
    std::optional<test::PortReservation> m_engine_listen_port;
    std::unique_ptr<App> m_app;
};

}  // namespace korvanel::e2e
