/*
 * Turns log records into UTC-stamped lines and sends them, under one mutex, to an observer, to
 * standard output and to one size-capped file. write drops a record below the level first, then
 * hands the raw record to the observer, formats it with the replaceable clock, writes it to stdout
 * and appends it to the file. open_file sets the path, cap and starting size that the restart
 * check in write relies on. Without a successful open_file, only stdout and the observer get
 * records.
 */
#include "support/log.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

namespace korvanel::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills a tm owned by the caller, so calls on several threads don't share one static
    // result.
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0: 31 January 2026 arrives as tm_year 126, tm_mon
    // 0.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target, level_name(level), message);
}

namespace {

// The log names the user's files: it is the owner's alone, also when it was made earlier
// with wider permissions.
std::FILE* open_private(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link. The mode
    // argument applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* out = nullptr;
    // If fchmod or fdopen fails, the descriptor is closed and nullptr is returned.
    if (::fchmod(fd, 0600) == 0) out = ::fdopen(fd, "a");
    if (!out) ::close(fd);
    return out;
}

}  // namespace

Logger::Logger() : m_now([] { return std::chrono::system_clock::now(); }) {}

bool Logger::open_file(const std::filesystem::path& file, std::uint64_t cap) {
    std::lock_guard lock(m_mutex);
    // If the new open fails, m_file stays null and the old path and cap are kept but unused.
    if (m_file) std::fclose(m_file);
    m_file = open_private(file);
    if (!m_file) return false;
    m_path = file;
    m_cap = cap;
    std::error_code ec;
    // The size starts from what the file already holds, so earlier runs count toward the cap. An
    // unknown size counts as 0.
    auto size = std::filesystem::file_size(file, ec);
    m_size = ec ? 0 : size;
    return true;
}

void Logger::set_stdout(std::FILE* out) {
    std::lock_guard lock(m_mutex);
    m_stdout = out;
}

void Logger::set_now(Now now) {
    std::lock_guard lock(m_mutex);
    m_now = std::move(now);
}

void Logger::set_min_level(Level level) {
    std::lock_guard lock(m_mutex);
    m_min_level = level;
}

void Logger::set_observer(Observer observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::lock_guard lock(m_mutex);
    if (m_observer) m_observer(level, target, message);
    std::string line = format_line(m_now(), target, level, message);
    if (m_stdout) std::fwrite(line.data(), 1, line.size(), m_stdout);
    if (!m_file) return;
    // m_size > 0 keeps one line longer than the cap from emptying an empty file. With cap
    // 1,000,000 and size 999,990, a 20-byte line removes the file and reopens it to hold just that
    // line.
    if (m_size > 0 && m_size + line.size() > m_cap) {
        // Begin afresh rather than keep numbered copies: the log is for the last while.
        std::fclose(m_file);
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
        m_file = open_private(m_path);
        m_size = 0;
        if (!m_file) return;
    }
    // Only a fully written line adds to the size. Flushing after each line keeps the file current
    // if the process ends abruptly.
    if (std::fwrite(line.data(), 1, line.size(), m_file) == line.size()) m_size += line.size();
    std::fflush(m_file);
}

void Logger::flush() {
    std::lock_guard lock(m_mutex);
    if (m_stdout) std::fflush(m_stdout);
    if (m_file) std::fflush(m_file);
}

Logger& global() {
    // A function-local static is built once, on the first call, even when threads race to it.
    static Logger logger;
    return logger;
}

}  // namespace korvanel::log
