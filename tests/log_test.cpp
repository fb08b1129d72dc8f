// The program's log: line format, level filter and the one-file size cap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sys/stat.h>

#include "common/started_app.h"
#include "platform/services.h"
#include "support/log.h"

namespace korvanel {
namespace {

using log::Level;
using log::Logger;
using namespace std::chrono_literals;

// 2026-01-31 23:59:59 UTC.
const auto stamp = std::chrono::system_clock::time_point{} + 1769903999s;

// The stamp and target are the same in every case, so only the bracketed level name changes; the
// second check shows that an empty message still keeps the space after the level and the closing
// newline.
TEST(LogLine, FormatAndLevelNames) {
    const struct {
        Level level;
        const char* line;
    } cases[] = {
        {Level::Error, "[2026-01-31][23:59:59][korvanel_sync_lib][ERROR] m\n"},
        {Level::Warn, "[2026-01-31][23:59:59][korvanel_sync_lib][WARN] m\n"},
        {Level::Info, "[2026-01-31][23:59:59][korvanel_sync_lib][INFO] m\n"},
        {Level::Debug, "[2026-01-31][23:59:59][korvanel_sync_lib][DEBUG] m\n"},
        {Level::Trace, "[2026-01-31][23:59:59][korvanel_sync_lib][TRACE] m\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::format_line(stamp, "korvanel_sync_lib", c.level, "m"), c.line);
    // The 999 ms are cut off, not rounded: 5.999 s after the epoch prints as 00:00:05, not
    // 00:00:06.
    EXPECT_EQ(log::format_line(std::chrono::system_clock::time_point{} + 5s + 999ms, "t", Level::Info, ""),
              "[1970-01-01][00:00:05][t][INFO] \n");
}

// The stamp is the last second of a UTC day, so a zone well east of UTC and one well west of it
// would both move the date if the line were written in local time.
TEST(LogLine, TheDateIsUtcWhateverTheTimeZone) {
    // The caller's TZ is copied to a string, because getenv's pointer may not stay valid after the
    // setenv calls below. An unset TZ is kept apart from an empty one so that it can be restored
    // as unset.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "Europe/Madrid", "UTC"}) {
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again; without it the time conversions could keep the
        // zone that was loaded before.
        tzset();
        EXPECT_EQ(log::format_line(stamp, "t", Level::Info, "x"), "[2026-01-31][23:59:59][t][INFO] x\n") << zone;
    }
    // TZ is process-wide, so it is put back for the tests that run after this one in the same
    // process.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// One cap scenario: how many bytes the file holds before, how long the message is, and whether the
// new line should replace the file instead of following what is there.
struct CapCase {
    const char* name;
    std::size_t existing;  // bytes in the file before the record
    std::size_t message;   // message length of the record
    // True when the file should hold only the new line afterwards.
    bool begins_afresh;
};

// Each instance is named after the name field of its CapCase; see the lambda at the end of the
// instantiation.
class LogCap : public ::testing::TestWithParam<CapCase> {};

// The line of a record with an n-byte message is 33 bytes plus n at this stamp and target.
constexpr std::uint64_t cap = 100;
constexpr std::size_t overhead = 33;

// The record stays when existing bytes plus its line are at most the cap. For example, 50 + (33 +
// 17) = 100 appends, and 50 + (33 + 18) = 101 starts the file afresh.
TEST_P(LogCap, ARecordThatWouldPassTheCapBeginsANewFile) {
    const CapCase& c = GetParam();
    test::TempHome home;
    const auto file = home.root() / "app.log";
    // The earlier content uses 'o' so it can't be confused with the 'm' bytes of the message.
    const std::string before(c.existing, 'o');
    // When existing is 0 nothing is written, so open_file starts from a file that doesn't exist.
    if (c.existing) test::write_file(file, before);

    Logger logger;
    logger.set_stdout(nullptr);
    // The clock is fixed at stamp, so the written line has the same bytes as format_line with that
    // stamp.
    logger.set_now([] { return stamp; });
    ASSERT_TRUE(logger.open_file(file, cap));
    const std::string line = log::format_line(stamp, "t", Level::Info, std::string(c.message, 'm'));
    // This check fails first if the line format changes, instead of shifting the expected outcome
    // of every case.
    ASSERT_EQ(line.size(), overhead + c.message);
    logger.write(Level::Info, "t", std::string(c.message, 'm'));

    // Starting afresh leaves only the new line; otherwise the earlier bytes stay in front of it.
    EXPECT_EQ(test::read_file(file), c.begins_afresh ? line : before + line);
}

// Sizes traced: 10 + 43 = 53 fits; 50 + 50 = 100 fits; 50 + 51 = 101 starts afresh. A 233-byte
// line going into an empty file is written whole, because there is nothing to drop. With 1 earlier
// byte, 1 + 233 passes the cap. 150 bytes are already past the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogCap,
    ::testing::Values(CapCase{"fits", 10, 10, false},
                      CapCase{"exactly_reaches_the_cap", 50, 17, false},
                      CapCase{"one_byte_past_the_cap", 50, 18, true},
                      CapCase{"over_size_record_into_empty_file", 0, 200, false},
                      CapCase{"over_size_record_into_non_empty_file", 1, 200, true},
                      CapCase{"file_already_past_the_cap", 150, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogCap, KeepsOneFileAcrossManyRecords) {
    test::TempHome home;
    const auto file = home.root() / "app.log";
    Logger logger;
    logger.set_stdout(nullptr);
    logger.set_now([] { return stamp; });
    ASSERT_TRUE(logger.open_file(file, cap));
    // "record i" is 8 bytes, so each line is 33 + 8 = 41. Records 0 and 1 make 82 bytes. Record 2
    // would make 123, so the file restarts with it, record 3 follows, record 4 restarts, record 5
    // follows, and record 6 restarts, leaving it alone.
    for (int i = 0; i < 7; ++i) logger.write(Level::Warn, "t", fmt::format("record {}", i));
    // 41-byte lines: two fit in 100 bytes, the third begins a new file.
    EXPECT_EQ(test::read_file(file), log::format_line(stamp, "t", Level::Warn, "record 6"));
    // A single entry in the folder shows that starting afresh rewrites app.log in place and leaves
    // no rotated copy beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), {}), 1);
}

// Each message is its own level name, so every entry that comes through shows which write produced
// it, and Trace and Debug must reach neither the observer nor the file.
TEST(LogLevel, RecordsBelowInfoAreDropped) {
    test::TempHome home;
    const auto file = home.root() / "app.log";
    Logger logger;
    logger.set_stdout(nullptr);
    logger.set_now([] { return stamp; });
    ASSERT_TRUE(logger.open_file(file));
    std::vector<std::string> seen;
    // The observer gets the level and message of each record that passes the filter, in the order
    // they are written.
    logger.set_observer([&](Level level, std::string_view, std::string_view message) {
        seen.push_back(std::string(log::level_name(level)) + " " + std::string(message));
    });
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        logger.write(level, "t", log::level_name(level));
    EXPECT_THAT(seen, ::testing::ElementsAre("INFO INFO", "WARN WARN", "ERROR ERROR"));
    EXPECT_EQ(test::read_file(file), log::format_line(stamp, "t", Level::Info, "INFO") +
                                         log::format_line(stamp, "t", Level::Warn, "WARN") +
                                         log::format_line(stamp, "t", Level::Error, "ERROR"));
}

// Goes through the global log functions rather than a Logger of its own. The line is matched by a
// regex because the service stamps it with real time; the debug call must add nothing, so the
// whole file is that single line.
TEST(LoggingService, CreatesTheFolderWithParentsAndNamesTheFileAfterTheProduct) {
    test::TempHome home;
    const auto dir = home.root() / "state/deeper/com.korvanel.sync";
    ASSERT_TRUE(platform::start_logging_service(dir, "Korvanel Sync"));
    log::info(log::target::lib, "hello {}", 1);
    log::debug(log::target::lib, "not written");
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[korvanel_sync_lib\]\[INFO\] hello 1\n)");
    EXPECT_TRUE(std::regex_match(test::read_file(dir / "Korvanel Sync.log"), line));

    // A regular file where a folder is expected makes it impossible to create file/sub, and the
    // error text names the step that failed.
    test::write_file(home.root() / "file", "x");
    auto refused = platform::start_logging_service(home.root() / "file/sub", "Korvanel Sync");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("create log folder"));
}

// The log names the user's documents: file and folder are the owner's alone, whatever the
// umask, also when they were made earlier with wider permissions, and after the file
// begins afresh at the cap.
TEST(LoggingService, FileAndFolderAreOwnerOnly) {
    namespace fs = std::filesystem;
    // 07777 keeps the permission bits plus setuid, setgid and sticky. A failed stat leaves st
    // zeroed, so the mode reads as 0.
    auto mode = [](const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    test::TempHome home;
    // Under umask 022 a new folder would get 0755 and a new file 0644, so seeing 0700 and 0600
    // shows the service sets the modes itself.
    const mode_t old_mask = ::umask(022);
    const auto fresh = home.root() / "fresh/com.korvanel.sync";
    ASSERT_TRUE(platform::start_logging_service(fresh, "Korvanel Sync"));
    log::info(log::target::lib, "hello");
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_EQ(mode(fresh / "Korvanel Sync.log"), 0600u);

    // A folder and a log file made earlier with wider modes must be narrowed when the service
    // starts on them.
    const auto old = home.root() / "old/com.korvanel.sync";
    test::write_file(old / "Korvanel Sync.log", "earlier\n");
    ::chmod(old.c_str(), 0755);
    ::chmod((old / "Korvanel Sync.log").c_str(), 0644);
    ASSERT_TRUE(platform::start_logging_service(old, "Korvanel Sync"));
    EXPECT_EQ(mode(old), 0700u);
    EXPECT_EQ(mode(old / "Korvanel Sync.log"), 0600u);
    ::umask(old_mask);

    // Without set_now the stamp is real time but the same width, so the lines are still 41 bytes
    // and the file restarts at records 2 and 4; the file made again at the cap must still be 0600.
    Logger logger;
    logger.set_stdout(nullptr);
    const auto capped = home.root() / "capped.log";
    ASSERT_TRUE(logger.open_file(capped, cap));
    for (int i = 0; i < 5; ++i) logger.write(Level::Warn, "t", fmt::format("record {}", i));
    EXPECT_EQ(mode(capped), 0600u);
}

}  // namespace
}  // namespace korvanel
