#include "syncthing/manager.h"

namespace korvanel::syncthing {

std::shared_ptr<SyncthingManager> SyncthingManager::create(std::filesystem::path home,
                                                           std::filesystem::path executable) {
    return std::shared_ptr<SyncthingManager>(new SyncthingManager(std::move(home), std::move(executable)));
}

SyncthingManager::SyncthingManager(std::filesystem::path home, std::filesystem::path executable)
    : m_home(std::move(home)), m_executable(std::move(executable)) {}

void SyncthingManager::stop() {}

}  // namespace korvanel::syncthing
