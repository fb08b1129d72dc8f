#pragma once

#include <filesystem>
#include <memory>

namespace korvanel::syncthing {

// The one owner of the engine: its home folder, credentials, child process and REST
// client. Every request to the engine goes through it.
class SyncthingManager {
public:
    // Touches no file: credentials are read or created on first use.
    static std::shared_ptr<SyncthingManager> create(std::filesystem::path home, std::filesystem::path executable);

    // Ends the engine's child process if one runs. Never fails.
    void stop();

    const std::filesystem::path& home() const { return m_home; }

private:
    SyncthingManager(std::filesystem::path home, std::filesystem::path executable);

    std::filesystem::path m_home;
    std::filesystem::path m_executable;
};

}  // namespace korvanel::syncthing
