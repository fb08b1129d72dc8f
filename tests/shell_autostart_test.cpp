// The start-at-login entry as the desktop platform writes it, read back the way the
// desktop reads it: GLib's key-file parser for the value, then %-code expansion and
// shell-style word splitting for Exec; and checked by desktop-file-validate.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "common/engine_fixture.h"
#include "shell/autostart.h"
#ifdef KORVANEL_HAVE_GTK_PLATFORM
#include "platform/gtk/desktop_services.h"
#endif

namespace korvanel::shell {
namespace {

// Checks the autostart entry that the desktop platform writes by reading it back as a desktop
// session would. GLib's key-file parser unescapes the Exec value, then read_entry turns each "%%"
// into "%" and splits the result into words by GLib's shell rules. Each test compares those words
// to the executable path plus --minimized, pins the exact text, runs desktop-file-validate on it,
// and checks that paths which cannot be written are refused. Without the desktop platform in the
// build the writer fails, and the tests that need it are skipped.
struct ExecLine {
    std::string name;
    std::vector<std::string> argv;
    std::string error;
};

ExecLine read_entry(const std::string& entry) {
    ExecLine out;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    // A load failure leaves name and argv empty and puts GLib's message in error, so callers need
    // to check only error.
    if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
        out.error = error->message;
        g_error_free(error);
        g_key_file_free(file);
        return out;
    }
    // g_key_file_get_string undoes the key-file escapes (a doubled backslash becomes one; \s, \n,
    // \t and \r become their characters), so the loop below works on the text the launcher sees; a
    // missing key gives null, which is read as an empty line.
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (name) out.name = name;
    std::string expanded;
    // The launcher replaces "%%" by "%" before it splits the line into words.
    for (const char* p = exec ? exec : ""; *p; ++p) {
        // Only a doubled percent sign is collapsed, and a lone one such as %f stays as it is, so a
        // path whose '%' the writer left single would come back as a wrong word. Example:
        // "100%%/x" becomes "100%/x".
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
    }
    // An absent or empty Exec reaches the parser as an empty string, which GLib reports as an
    // error rather than as zero words.
    gint argc = 0;
    gchar** argv = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
        for (gint i = 0; i < argc; ++i) out.argv.emplace_back(argv[i]);
        g_strfreev(argv);
    } else {
        out.error = error->message;
        g_error_free(error);
    }
    g_free(name);
    g_free(exec);
    g_key_file_free(file);
    return out;
}

constexpr const char* identifier = "com.korvanel.sync";

// The entry text that the desktop platform writes.
Result<std::string> written_entry(const std::filesystem::path& executable) {
#ifdef KORVANEL_HAVE_GTK_PLATFORM
    return platform::gtk::autostart_entry_text(executable, identifier, "Korvanel Sync");
#else
    (void)executable;
    return fail("no desktop platform in this build");
#endif
}

#ifdef KORVANEL_HAVE_GTK_PLATFORM
// REQUIRE_WRITER must open each test that needs the writer: in builds without the desktop
// platform, GTEST_SKIP returns from the test body before written_entry can fail.
#define REQUIRE_WRITER() (void)0
#else
#define REQUIRE_WRITER() GTEST_SKIP() << "the entry is written by the desktop platform, not built here"
#endif

TEST(ShellAutostart, ExecStartsTheExactExecutableWithMinimized) {
    REQUIRE_WRITER();
    // Each path holds characters that the key-file value, shell quoting or %-codes treat
    // specially; "%f %u" checks that field codes inside a path stay literal.
    const char* paths[] = {
        "/opt/korvanel-sync/korvanel-sync",
        "/home/anna/Aplicacions/Korvanel Sync/korvanel-sync",
        "/home/anna/it's \"quoted\"/korvanel-sync",
        "/home/anna/back\\slash/dollar$HOME/tick`id`/korvanel-sync",
        "/home/anna/100%/%f %u/korvanel-sync",
        "/home/anna/a&b;c|d<e>f~g(h)#i*j?/korvanel-sync",
        "/home/anna/tab\there/new\nline/korvanel-sync",
        "/home/anna/Documents/Gestió/korvanel-sync",
    };
    for (const char* path : paths) {
        auto entry = written_entry(path);
        ASSERT_TRUE(entry.ok()) << path << ": " << entry.error();
        auto read = read_entry(*entry);
        EXPECT_EQ(read.error, "") << path << "\n" << *entry;
        EXPECT_EQ(read.argv, (std::vector<std::string>{path, "--minimized"})) << *entry;
        EXPECT_EQ(read.name, "Korvanel Sync");
    }
}

TEST(ShellAutostart, EntryText) {
    REQUIRE_WRITER();
    auto entry = written_entry("/opt/Korvanel Sync/korvanel-sync");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(*entry,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Korvanel Sync\n"
              "Comment=Manté la carpeta EMPRESES sincronitzada amb Korvanel\n"
              "Icon=com.korvanel.sync\n"
              "Exec=\"/opt/Korvanel Sync/korvanel-sync\" --minimized\n"
              "Terminal=false\n"
              "NoDisplay=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(autostart_file_name("com.korvanel.sync"), "com.korvanel.sync.desktop");

    // Inside the quotes '$', '`', '"' and '\' are escaped, and the value's own escaping
    // then doubles every backslash; a '%' is doubled so that it is no field code.
    auto reserved = written_entry("/opt/a$b`c\"d\\e%f/k");
    ASSERT_TRUE(reserved.ok());
    // Traced for one character: '$' is written as two backslashes and $ in the file, the key-file
    // reader leaves one backslash, and the shell rules inside double quotes leave $; a backslash
    // goes from four to two to one, and %% becomes % in read_entry.
    EXPECT_NE(reserved->find(R"(Exec="/opt/a\\$b\\`c\\"d\\\\e%%f/k" --minimized)" "\n"), std::string::npos) << *reserved;
}

// The desktop's own checker accepts the entry, whatever the executable's path holds.
TEST(ShellAutostart, EntryPassesDesktopFileValidate) {
    REQUIRE_WRITER();
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / autostart_file_name(identifier);
    for (const char* path : {"/opt/korvanel-sync/korvanel-sync", "/home/anna/Aplicacions/Korvanel Sync/korvanel-sync",
                             "/home/anna/100%/it's \"quoted\"/$HOME/korvanel-sync",
                             "/home/anna/Documents/Gestió/korvanel-sync"}) {
        auto entry = written_entry(path);
        ASSERT_TRUE(entry.ok()) << entry.error();
        // The stream is a temporary, so it is flushed and closed before the validator opens the
        // file, and trunc drops the previous path's entry.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << *entry;
        const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << path;
        // 127 is the status a POSIX shell gives when it cannot find the command, so a missing tool
        // is reported as such rather than as a rejected entry.
        ASSERT_NE(WEXITSTATUS(status), 127) << "desktop-file-validate is missing (package desktop-file-utils)";
        EXPECT_EQ(WEXITSTATUS(status), 0) << path << "\n" << output << *entry;
        EXPECT_EQ(output, "") << path << "\n" << *entry;
    }
}

TEST(ShellAutostart, RefusesPathsThatCannotBeWritten) {
    // A bare file name with no directory is refused, and so is a path holding those raw bytes,
    // both by autostart_entry and through the platform writer; without the platform, written_entry
    // fails anyway, so no REQUIRE_WRITER is needed here.
    EXPECT_FALSE(autostart_entry("korvanel-sync", identifier, "Korvanel Sync").ok());
    EXPECT_FALSE(autostart_entry("/opt/\xff\xfe/korvanel-sync", identifier, "Korvanel Sync").ok());
    EXPECT_FALSE(written_entry("/opt/\xff\xfe/korvanel-sync").ok());
}

}  // namespace
}  // namespace korvanel::shell
