/*
 * Builds a home folder holding a key file and, for Port::Recorded, the server's port, then creates
 * a manager there whose executable path does not exist and has it load its credentials. Requests
 * no server route matches are answered from a map keyed by method and path, written by answer() on
 * the test thread and read by server worker threads under its own mutex. The App, on the fake
 * platform and manual clock, manages that manager.
 */
#include "common/scripted_engine.h"

#include <fstream>

#include "core/context.h"
#include "core/dispatcher.h"

namespace korvanel::test {

namespace fs = std::filesystem;

ScriptedEngine::ScriptedEngine(Port port) : m_dir("korvanel-scripted") {
    fs::create_directories(m_dir.path() / "home");
    std::ofstream(m_dir.path() / "home" / ".apikey") << "0123456789abcdef0123456789abcdef01234567";
    if (port == Port::Recorded) std::ofstream(m_dir.path() / "home" / ".gui-port") << m_server.port();
    // The executable does not exist: a restart that gets as far as a spawn fails.
    m_manager = syncthing::SyncthingManager::create(m_dir.path() / "home", m_dir.path() / "missing-syncthing");
    (void)m_manager->load_or_init_creds();
    // The lookup uses the path without its query; a missing entry gets status 200 with an empty
    // body.
    m_server.set_fallback([this](const HttpRequest& request) {
        std::lock_guard lock(m_answers_mutex);
        auto it = m_answers.find({request.method, request.path});
        return it == m_answers.end() ? HttpResponse::json("", 200) : it->second;
    });
    m_app = std::make_unique<App>(m_platform, Context{}, m_clock);
    m_app->manage(m_manager);
}

// The clock is advanced before the App is released so sleeping tasks finish rather than block the
// reset.
ScriptedEngine::~ScriptedEngine() {
    // Tasks asleep on the manual clock are woken so that the pools can drain.
    m_clock.advance(std::chrono::hours(1));
    m_app.reset();
}

void ScriptedEngine::answer(const std::string& method, const std::string& path, std::string json, int status) {
    std::lock_guard lock(m_answers_mutex);
    m_answers[{method, path}] = HttpResponse::json(std::move(json), status);
}

std::vector<std::string> ScriptedEngine::lines() const {
    std::vector<std::string> out;
    for (const HttpRequest& request : m_server.requests()) {
        // The target keeps its query, and the body follows after one space only when there is one.
        std::string line = request.method + " " + request.target;
        if (!request.body.empty()) line += " " + request.body;
        out.push_back(std::move(line));
    }
    return out;
}

platform::fake::ProbePtr ScriptedEngine::call(const CommandTable& table, const std::string& name, const Json& args) {
    auto reply = std::make_shared<platform::fake::ProbeReply>(m_platform);
    // A name the table does not know is rejected at once; either way the reply is awaited for up
    // to 30 seconds.
    if (!table.dispatch(*m_app, name, args, reply)) reply->reject("not found");
    reply->wait(std::chrono::seconds(30));
    return reply;
}

}  // namespace korvanel::test
