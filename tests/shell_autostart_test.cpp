// The start-at-login entry, read back the way the desktop reads it: GLib's key-file
// parser for the value, then %-code expansion and shell-style word splitting for Exec.

#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "shell/autostart.h"

namespace korvanel::shell {
namespace {

struct ExecLine {
    std::string name;
    std::vector<std::string> argv;
    std::string error;
};

ExecLine read_entry(const std::string& entry) {
    ExecLine out;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
        out.error = error->message;
        g_error_free(error);
        g_key_file_free(file);
        return out;
    }
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (name) out.name = name;
    std::string expanded;
    // The launcher replaces "%%" by "%" before it splits the line into words.
    for (const char* p = exec ? exec : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
    }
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

TEST(ShellAutostart, ExecStartsTheExactExecutableWithMinimized) {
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
        auto entry = autostart_desktop_entry(path, "Korvanel Sync");
        ASSERT_TRUE(entry.ok()) << path << ": " << entry.error();
        auto read = read_entry(*entry);
        EXPECT_EQ(read.error, "") << path << "\n" << *entry;
        EXPECT_EQ(read.argv, (std::vector<std::string>{path, "--minimized"})) << *entry;
        EXPECT_EQ(read.name, "Korvanel Sync");
    }
}

TEST(ShellAutostart, EntryText) {
    auto entry = autostart_desktop_entry("/opt/Korvanel Sync/korvanel-sync", "Korvanel Sync");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(*entry,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Korvanel Sync\n"
              "Exec=\"/opt/Korvanel Sync/korvanel-sync\" --minimized\n"
              "Terminal=false\n"
              "NoDisplay=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(autostart_file_name("com.korvanel.sync"), "com.korvanel.sync.desktop");

    // Inside the quotes '$', '`', '"' and '\' are escaped, and the value's own escaping
    // then doubles every backslash; a '%' is doubled so that it is no field code.
    auto reserved = autostart_desktop_entry("/opt/a$b`c\"d\\e%f/k", "Korvanel Sync");
    ASSERT_TRUE(reserved.ok());
    EXPECT_NE(reserved->find(R"(Exec="/opt/a\\$b\\`c\\"d\\\\e%%f/k" --minimized)" "\n"), std::string::npos) << *reserved;
}

TEST(ShellAutostart, RefusesPathsThatCannotBeWritten) {
    EXPECT_FALSE(autostart_desktop_entry("korvanel-sync", "Korvanel Sync").ok());
    EXPECT_FALSE(autostart_desktop_entry("/opt/\xff\xfe/korvanel-sync", "Korvanel Sync").ok());
}

}  // namespace
}  // namespace korvanel::shell
