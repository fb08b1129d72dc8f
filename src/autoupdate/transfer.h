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
    // The whole of a transfer into memory (the feed: at most 1 MiB, normally a few
    // kilobytes), so that a server that trickles cannot keep `update_now` waiting.
    std::chrono::milliseconds text_deadline{30'000};
    // Every transfer must bring at least `min_rate_bytes` per second on average over each
    // `rate_window` from its start. A server that trickles, even at a few kilobytes per
    // second, is given up after one window, while a slow but real line keeps going; the
    // rule also bounds a transfer of N bytes to N / min_rate_bytes seconds plus one window.
    std::chrono::milliseconds rate_window{60'000};
    std::uint64_t min_rate_bytes = 16 * 1024;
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
