#pragma once

// HTTPS transfers of the updater: the feed into memory, the archive into a file. Only
// https is spoken, also after redirects; certificates and host names are verified
// against the system trust store, and proxies come from the environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace korvanel::autoupdate {

struct TransferOptions {
    std::string user_agent;
    // Trust only this CA bundle instead of the system store. Honoured in test builds
    // only; release builds always use the system store.
    std::filesystem::path ca_file;
    std::chrono::seconds connect_timeout{30};
    // A transfer slower than low_speed_bytes per second for low_speed_time is abandoned,
    // which bounds a stalled download without capping a slow but moving one.
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1024;
};

// GETs `url` into memory; more than `max_bytes` fails. `what` names the resource in
// error texts ("update feed").
Result<std::string> fetch_text(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                               std::string_view what);

// GETs `url` and writes the body to `fd` from its current offset; gives the number of
// bytes written. More than `max_bytes` fails.
Result<std::uint64_t> fetch_to_file(const std::string& url, const TransferOptions& options, int fd,
                                    std::uint64_t max_bytes, std::string_view what);

}  // namespace korvanel::autoupdate
