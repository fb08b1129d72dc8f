// Desktop services in process: start at login, opener, reveal, trash, the instance
// guard and the saved window geometry.

#include <fstream>
#include <gio/gio.h>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "desktop/driver.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/unix_socket.h"
#include "platform/gtk/window_state.h"
#include "platform/platform.h"

namespace korvanel::desktop_test {
namespace {

namespace fs = std::filesystem;

// GLib reads the XDG folders once per process, so this suite gets its own before any test.
class PrivateFolders : public ::testing::Environment {
public:
    // mkdtemp replaces the XXXXXX suffix with a unique name. The run folder is made owner-only
    // (0700) before XDG_RUNTIME_DIR points at it. All three variables are set before any test lets
    // GLib read them.
    void SetUp() override {
        const char* session = std::getenv("KORVANEL_SESSION_DIR");
        std::string pattern = (fs::path(session ? session : "/tmp") / "desktop-services.XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (const char* sub : {"config", "data", "run"}) fs::create_directories(root / sub);
        ::chmod((root / "run").c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    }
    // The error_code overload keeps a failed removal from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The root is shared through a static so that every test can build paths under the same
    // private folders.
    static inline fs::path root;
};
// Registering at static initialisation makes SetUp run before the first test. Google Test takes
// ownership of the object.
const auto* const folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

// Reads the whole file as bytes. A missing file gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name is a static char array because argv needs mutable char* that stays valid after this
// function returns.
std::unique_ptr<platform::Platform> make_platform() {
    static char name[] = "korvanel-sync";
    char* argv[] = {name, nullptr};
    return platform::make_desktop_platform(1, argv);
}

TEST(DesktopServices, AutostartEntryStartsThisExecutableMinimized) {
    auto platform = make_platform();
    const fs::path entry = PrivateFolders::root / "config" / "autostart" / "com.korvanel.sync.desktop";
    // value() would throw if the query failed, so a failure cannot pass as false.
    EXPECT_EQ(platform->autostart_is_enabled().value(), false);
    ASSERT_TRUE(platform->autostart_enable());
    EXPECT_EQ(platform->autostart_is_enabled().value(), true);

    // Read back the way a desktop does: key file, then the Exec line as a command line.
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) << read_text(entry);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
    // Exactly two arguments are expected: the executable and --minimized.
    ASSERT_EQ(g_strv_length(argv), 2u) << exec;
    // The entry must name the binary actually running, which is what /proc/self/exe links to.
    EXPECT_EQ(fs::path(argv[0]), fs::read_symlink("/proc/self/exe"));
    EXPECT_STREQ(argv[1], "--minimized");
    g_strfreev(argv);
    g_free(exec);

    // A desktop switches an entry off in place.
    g_key_file_set_boolean(file, "Desktop Entry", "Hidden", TRUE);
    ASSERT_TRUE(g_key_file_save_to_file(file, entry.c_str(), nullptr));
    g_key_file_free(file);
    EXPECT_EQ(platform->autostart_is_enabled().value(), false);

    ASSERT_TRUE(platform->autostart_disable());
    EXPECT_FALSE(fs::exists(entry));
    // With the file already gone, a second disable must still succeed.
    EXPECT_TRUE(platform->autostart_disable()) << "disabling twice is not a failure";
}

TEST(DesktopServices, TrashTakesEveryItemAndReportsTheFirstFailure) {
    auto platform = make_platform();
    const fs::path dir = PrivateFolders::root / "data" / "synced";
    fs::create_directories(dir / "folder ñ");
    std::ofstream(dir / "a file.txt") << "a";
    std::ofstream(dir / "folder ñ" / "inner") << "b";
    ASSERT_TRUE(platform->trash({dir / "a file.txt", dir / "folder ñ"}));
    EXPECT_FALSE(fs::exists(dir / "a file.txt"));
    EXPECT_FALSE(fs::exists(dir / "folder ñ"));
    // The trash lives under XDG_DATA_HOME. Items go into files/ and a matching .trashinfo record
    // goes into info/.
    const fs::path trash = PrivateFolders::root / "data" / "Trash";
    EXPECT_TRUE(fs::exists(trash / "files" / "a file.txt"));
    EXPECT_TRUE(fs::exists(trash / "files" / "folder ñ" / "inner"));
    EXPECT_TRUE(fs::exists(trash / "info" / "a file.txt.trashinfo"));

    // A path that does not exist makes trash fail, and the error text names the path.
    auto missing = platform->trash({dir / "missing"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
}

// A stand-in file manager on the session bus: org.freedesktop.FileManager1.ShowItems.
class FileManagerStub {
public:
    // The stub runs its own context and loop on a thread. The constructor blocks until serve()
    // signals ready, so owned() is settled by the time it returns.
    FileManagerStub() {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_ready_cv.wait(lock, [&] { return m_ready; });
    }
    ~FileManagerStub() {
        // The quit is run on the stub's own context, so the loop thread stops itself. Joining the
        // thread comes before the loop and context are released.
        g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    bool owned() const { return m_owned; }
    // Returns a copy under the lock, because the method handler appends on the loop thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    void serve() {
        // Making m_context the thread default binds the connection and its method calls to this
        // thread's loop.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        // A private connection to the session bus: MESSAGE_BUS_CONNECTION makes it register with
        // the bus, so it can then own a name. Any error is discarded and a null bus simply leaves
        // the stub unowned.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        if (bus) {
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
                "</method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer self) {
                    auto* stub = static_cast<FileManagerStub*>(self);
                    GVariantIter* iter = nullptr;
                    const gchar* startup = nullptr;
                    // The "as" argument comes out as an iterator, and "&s" borrows the startup
                    // text without copying it.
                    g_variant_get(params, "(as&s)", &iter, &startup);
                    const gchar* uri = nullptr;
                    std::lock_guard lock(stub->m_mutex);
                    while (g_variant_iter_next(iter, "&s", &uri)) stub->m_shown.emplace_back(uri);
                    g_variant_iter_free(iter);
                    // A null value sends an empty reply, as ShowItems returns nothing.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            // Flag 4 asks the bus not to queue the request. A reply of 1 means this connection
            // became the primary owner of the name.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                m_owned = result == 1;
                g_variant_unref(reply);
            }
            g_dbus_node_info_unref(info);
        }
        {
            // Ready is set even when the bus could not be reached, so the constructor never waits
            // forever.
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_ready_cv.notify_all();
        g_main_loop_run(m_loop);
        // Closing the connection releases the bus name, so later reveals find no file manager.
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(m_context);
    }

    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready_cv;
    bool m_ready = false;
    bool m_owned = false;
    std::vector<std::string> m_shown;
};

TEST(DesktopServices, OpenerAndRevealUseTheDesktopsHandlers) {
    KORVANEL_REQUIRE_DESKTOP();
    const fs::path root = PrivateFolders::root;
    // A recorder registered as the default application for text and folders.
    const fs::path record = root / "opened.txt";
    const fs::path recorder = root / "recorder.sh";
    // It also notes whether our web process's engine options reached it: they must not.
    const fs::path engine_options = root / "engine-options.txt";
    // The script writes the value of JSC_useFTLJIT, or "unset", to engine_options, overwriting it.
    // It then appends each argument it received as one line of the record.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"${JSC_useFTLJIT-unset}\" > '" << engine_options.string()
                            << "'\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(root / "data" / "applications");
    // The %u field code lets the launcher pass the item as a URI.
    std::ofstream(root / "data" / "applications" / "korvanel-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=text/plain;inode/directory;\n";
    // mimeapps.list in XDG_CONFIG_HOME makes the recorder the default handler for both text files
    // and folders.
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=korvanel-recorder.desktop\ninode/directory=korvanel-recorder.desktop\n";
    const fs::path folder = root / "data" / "Sincronitzat amb espai";
    fs::create_directories(folder);
    // The blank, '#' and 'ñ' in the name must survive the conversion to a URI and back.
    const fs::path file = folder / "factura #1 ñ.txt";
    std::ofstream(file) << "hola";

    auto platform = make_platform();
    auto uri_of = [](const fs::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string out = uri;
        g_free(uri);
        return out;
    };
    // GIO hands a local file to the application as a URI or as a plain path; both name
    // the same file.
    auto recorded = [&] {
        std::vector<fs::path> opened;
        std::istringstream in(read_text(record));
        for (std::string line; std::getline(in, line);) {
            gchar* path = line.rfind("file://", 0) == 0 ? g_filename_from_uri(line.c_str(), nullptr, nullptr) : nullptr;
            opened.emplace_back(path ? path : line);
            g_free(path);
        }
        return opened;
    };

    ASSERT_TRUE(platform->open_path(file));
    // The handler starts asynchronously, so this waits until the record has exactly one line.
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 1; }));
    EXPECT_EQ(recorded()[0], file);
    ASSERT_STREQ(g_getenv("JSC_useFTLJIT"), "false");
    // The test process has JSC_useFTLJIT=false, but the launched handler must see the variable
    // unset.
    EXPECT_EQ(read_text(engine_options), "unset\n");

    {
        FileManagerStub stub;
        // Unless the stub owns the name, the reveal could reach another file manager and the
        // recorded call would be missing.
        ASSERT_TRUE(stub.owned());
        ASSERT_TRUE(platform->reveal(file));
        EXPECT_EQ(stub.shown(), std::vector<std::string>{uri_of(file)});
    }
    // Without a file manager on the bus, the folder that holds the item opens instead.
    ASSERT_TRUE(platform->reveal(file));
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 2; }));
    // The fallback opens the folder that holds the file, not the file itself.
    EXPECT_EQ(recorded()[1], folder);
}

TEST(DesktopServices, OneInstancePerUserAndHandOverToIt) {
    // The pid in the identifier keeps folders from concurrent test runs apart.
    const std::string identifier = "com.korvanel.test-" + std::to_string(::getpid());
    auto folder = platform::gtk::private_runtime_dir(identifier);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), PrivateFolders::root / "run");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    platform::gtk::SingleInstance first(*folder);
    ASSERT_EQ(first.acquire().value(), platform::gtk::SingleInstance::Role::Primary);
    std::mutex mutex;
    std::vector<platform::gtk::Handover> received;
    // The callback fills received under a mutex, because the test reads the vector on its own
    // thread.
    ASSERT_TRUE(first.listen([&](platform::gtk::Handover h) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(h));
    }));
    {
        platform::gtk::SingleInstance second(*folder);
        ASSERT_EQ(second.acquire().value(), platform::gtk::SingleInstance::Role::Secondary);
        ASSERT_TRUE(second.hand_over({{"korvanel-sync", "--minimized"}, "/home/x"}));
    }
    {
        // Checked at once, without waiting: the test expects the callback to have run by the time
        // hand_over returns.
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].args, (std::vector<std::string>{"korvanel-sync", "--minimized"}));
        EXPECT_EQ(received[0].cwd, "/home/x");
    }
    // Garbage on the socket is dropped without an answer and the guard keeps serving.
    {
        auto fd = platform::gtk::connect_unix(first.socket_path());
        ASSERT_TRUE(fd);
        const char junk[] = "\x7f\xff\xff\xff";
        ASSERT_EQ(::write(*fd, junk, 4), 4);
        char c = 0;
        // read returns 0 (the peer closed) or -1. Either way no reply byte arrives.
        EXPECT_LE(::read(*fd, &c, 1), 0);
        ::close(*fd);
    }
    // A new secondary can still hand over after the junk, which shows that the listener survived
    // it.
    platform::gtk::SingleInstance third(*folder);
    ASSERT_EQ(third.acquire().value(), platform::gtk::SingleInstance::Role::Secondary);
    EXPECT_TRUE(third.hand_over({{"again"}, "/"}));
    fs::remove_all(*folder);

    // A folder left with loose permissions is closed up again.
    const std::string loose = identifier + "-loose";
    fs::create_directories(PrivateFolders::root / "run" / loose);
    ::chmod((PrivateFolders::root / "run" / loose).c_str(), 0755);
    // The folder left at 0755 is tightened back to 0700 and reused, not refused.
    auto closed = platform::gtk::private_runtime_dir(loose);
    ASSERT_TRUE(closed);
    ASSERT_EQ(::stat(closed->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DesktopServices, SavedWindowGeometryIsReadLeniently) {
    using platform::gtk::parse_window_state;
    using platform::gtk::WindowGeometry;
    const WindowGeometry saved{900, 600, 100, 80, true, false, false};
    const std::string text = platform::gtk::window_state_text("main", saved);
    // A saved geometry must come back unchanged from its own text, with 760×480 as the minimum.
    EXPECT_EQ(parse_window_state(text, "main", 760, 480), saved);
    struct Case {
        const char* name;
        std::string text;
        std::optional<WindowGeometry> expected;
    };
    // Missing or text-typed sizes refuse the whole record. A size below the minimum is raised, for
    // example 100×100 becomes 760×480. A lone x or wrongly typed flags are dropped, and the size
    // is kept.
    const Case cases[] = {
        {"other label", text, std::nullopt},
        {"not JSON", "{\"main\":", std::nullopt},
        {"no size", R"({"main":{"x":1,"y":2}})", std::nullopt},
        {"size as text", R"({"main":{"width":"900","height":600}})", std::nullopt},
        {"below the minimum", R"({"main":{"width":100,"height":100}})", WindowGeometry{760, 480}},
        {"half a position", R"({"main":{"width":800,"height":500,"x":5}})", WindowGeometry{800, 500}},
        {"flags of the wrong type", R"({"main":{"width":800,"height":500,"maximized":1,"decorations":"no"}})",
         WindowGeometry{800, 500}},
    };
    for (const Case& c : cases) {
        // The "other label" case reads the valid text under the label "other", which it does not
        // contain, so nothing is found.
        const std::string label = c.name == std::string("other label") ? "other" : "main";
        EXPECT_EQ(parse_window_state(c.text, label, 760, 480), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace korvanel::desktop_test
