#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvanel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Log targets follow the module that holds the code.
namespace target {
inline constexpr std::string_view lib = "korvanel_sync_lib";
inline constexpr std::string_view window = "korvanel_sync_lib::window";
inline constexpr std::string_view syncthing = "korvanel_sync_lib::syncthing";
inline constexpr std::string_view monitor = "korvanel_sync_lib::monitor";
inline constexpr std::string_view browse = "korvanel_sync_lib::browse";
inline constexpr std::string_view commands = "korvanel_sync_lib::commands";
inline constexpr std::string_view autoupdate = "korvanel_sync_lib::autoupdate";
inline constexpr std::string_view tokens = "korvanel_sync_lib::tokens";
}  // namespace target

std::string_view level_name(Level level);

// One line as it is written: "[2026-01-31][23:59:59][target][INFO] message\n", in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// The program's one log: standard output plus one size-capped file. When a record would
// take a non-empty file past the cap, the file is deleted and begun afresh; there are no
// numbered copies. Records below info are dropped.
class Logger {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::uint64_t default_cap = 1'000'000;

    Logger();
    // Opens (creating) the file, readable and writable by its owner only (an existing
    // file is narrowed to that too). The folder must exist.
    bool open_file(const std::filesystem::path& file, std::uint64_t cap = default_cap);
    void set_stdout(std::FILE* out);
    void set_now(Now now);
    void set_min_level(Level level);
    // Sees every record that passes the level filter, in the order it is written (test
    // platforms interleave the log with their own call records).
    using Observer = std::function<void(Level level, std::string_view target, std::string_view message)>;
    void set_observer(Observer observer);

    bool enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(m_min_level); }
    void write(Level level, std::string_view target, std::string_view message);
    void flush();

private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    std::FILE* m_file = nullptr;
    std::FILE* m_stdout = stdout;
    std::uint64_t m_cap = default_cap;
    std::uint64_t m_size = 0;
    Level m_min_level = Level::Info;
    Now m_now;
    Observer m_observer;
};

// The process-wide logger that the free functions below write to.
Logger& global();

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    Logger& logger = global();
    if (!logger.enabled(level)) return;
    logger.write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace korvanel::log
