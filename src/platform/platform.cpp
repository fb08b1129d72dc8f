/*
 * Maps each platform service to the short fixed name used for it in text.
 */
#include "platform/platform.h"

namespace korvanel::platform {

std::string_view service_name(Service service) {
    switch (service) {
        case Service::SingleInstance: return "single-instance";
        case Service::Logging: return "logging";
        case Service::ChildProcess: return "child-process";
        case Service::Dialog: return "dialog";
        case Service::HttpClient: return "http-client";
        case Service::OsInfo: return "os-info";
        case Service::Opener: return "opener";
        case Service::Process: return "process";
        case Service::Updater: return "updater";
        case Service::Autostart: return "autostart";
        case Service::WindowState: return "window-state";
    }
    // Reached only for a value that matches no enumerator, such as one cast from an integer,
    // because every named case returns above.
    return "unknown";
}

}  // namespace korvanel::platform
