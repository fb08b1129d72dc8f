#pragma once

// A scripted loopback HTTP server standing in for the engine, a manager whose
// credentials point at it, and an application on the headless platform (manual clock)
// with that manager registered. Requests are read back as "METHOD target body" lines.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine_fixture.h"
#include "common/loopback_http.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "platform/fake/fake_platform.h"
#include "support/clock.h"
#include "syncthing/manager.h"

namespace korvanel::test {

class ScriptedEngine {
public:
    enum class Port { Recorded, Unknown };

    // With Port::Unknown the manager knows no port, as before the engine's first start.
    explicit ScriptedEngine(Port port = Port::Recorded);
    ~ScriptedEngine();

    LoopbackHttpServer& server() { return m_server; }
    syncthing::SyncthingManager& manager() { return *m_manager; }
    platform::fake::FakePlatform& platform() { return m_platform; }
    ManualClock& clock() { return m_clock; }
    App& app() { return *m_app; }

    // Answers this method and path (query ignored) with a JSON body, from now on (a later
    // answer for the same request replaces it). Requests without an answer get status 200
    // with an empty body; routes set on the server itself come before these answers.
    void answer(const std::string& method, const std::string& path, std::string json, int status = 200);

    // "GET /rest/system/status", "PUT /rest/config/devices/X {…}": target, then the body
    // when there is one.
    std::vector<std::string> lines() const;

    // Runs a command through its table the way the dispatcher does and waits for the
    // answer.
    platform::fake::ProbePtr call(const CommandTable& table, const std::string& name, const Json& args);

private:
    std::mutex m_answers_mutex;
    std::map<std::pair<std::string, std::string>, HttpResponse> m_answers;
    LoopbackHttpServer m_server;
    TempDir m_dir;
    std::shared_ptr<syncthing::SyncthingManager> m_manager;
    platform::fake::FakePlatform m_platform;
    ManualClock m_clock;
    std::unique_ptr<App> m_app;
};

}  // namespace korvanel::test
