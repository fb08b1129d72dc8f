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

// The floor for a transfer that someone waits for ("update_now"): a trickle of a few
// kilobytes per second is given up after one window, so the page gets its answer within
// minutes rather than hours.
inline constexpr std::uint64_t waited_min_rate_bytes = 16 * 1024;
// The floor for the update task's own downloads, which nobody waits for. Only a line that
// has all but stalled is given up: a slow one (throttled mobile data) still brings the
// update in, however long it takes.
inline constexpr std::uint64_t background_min_rate_bytes = 1024;

struct TransferOptions {
    std::string user_agent;
    // Trust only this CA bundle instead of the system store. Honoured in test builds
    // only; release builds always use the system store.
    std::filesystem::path ca_file;
    std::chrono::seconds connect_timeout{30};
    // The whole of a transfer into memory (the feed: at most 1 MiB, normally a few
    // kilobytes), so that a server that trickles cannot keep `update_now` waiting.
    std::chrono::milliseconds text_deadline{30'000};
    // Every transfer must bring at least `min_rate_bytes` per second on average over each
    // `rate_window` from its start. A server that trickles below the floor is given up
    // after one window, while a line above it keeps going; the rule also bounds a transfer
    // of N bytes to N / min_rate_bytes seconds plus one window.
    std::chrono::milliseconds rate_window{60'000};
    std::uint64_t min_rate_bytes = waited_min_rate_bytes;
};

// GETs `url` into memory within `text_deadline`; more than `max_bytes` fails. `what`
// names the resource in error texts ("update feed").
Result<std::string> fetch_text(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                               std::string_view what);

// GETs `url` and writes the body to `fd` from its current offset; gives the number of
// bytes written. More than `max_bytes` fails.
Result<std::uint64_t> fetch_to_file(const std::string& url, const TransferOptions& options, int fd,
                                    std::uint64_t max_bytes, std::string_view what);

}  // namespace korvanel::autoupdate
