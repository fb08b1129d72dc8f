// Credential files, key generation and loopback ports of the engine manager.

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "common/ports.h"
#include "syncthing/credentials.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode writes the bytes as given, \r\n included, and trunc makes each case replace the
// previous content whole.
void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the file byte for byte; a missing file gives an empty string.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the permission bits along with setuid, setgid and sticky. st starts zeroed and the stat
// result is not checked, so a missing path reads as mode 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A generated key is exactly 40 lowercase hexadecimal characters.
bool is_generated_key(const std::string& key) {
    return key.size() == 40 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The engine binary path does not exist, so these managers only handle files and are never
// started.
std::shared_ptr<SyncthingManager> manager_on(const fs::path& home) {
    return SyncthingManager::create(home, "/nonexistent/syncthing");
}

// Any number of leading BOMs are dropped, along with Unicode white space at both ends, while inner
// blanks stay. A BOM after a blank is content and is kept. Bytes that are not valid UTF-8 read as
// nullopt, the same as a missing file.
TEST(SyncthingCredentials, ReadingRule) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"BOM, blanks and line end", "\xEF\xBB\xBF  key \r\n", "key"},
        {"several BOMs", "\xEF\xBB\xBF\xEF\xBB\xBFkey", "key"},
        {"Unicode spaces", "\xC2\xA0\xE3\x80\x80key\xE2\x80\x83", "key"},
        {"inner blanks kept", " k e y ", "k e y"},
        {"white space only", " \t\r\n", ""},
        {"BOM after a blank is content", " \xEF\xBB\xBFkey", "\xEF\xBB\xBFkey"},
        {"not UTF-8", "\xFF\xFEk\x00", std::nullopt},
        {"truncated sequence", "key\xC3", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
    };
    // A single file is rewritten for each case.
    TempDir dir;
    for (const auto& c : cases) {
        write_bytes(dir.path() / "file", c.bytes);
        EXPECT_EQ(read_credential(dir.path() / "file"), c.expected) << c.what;
    }
    EXPECT_EQ(read_credential(dir.path() / "missing"), std::nullopt);
}

// Accepts decimal digits with at most one leading plus, values from 0 to 65535, and leading zeros,
// as "00080" gives 80. Surrounding spaces, signs other than a single plus, and overflowing numbers
// give nullopt. 0 parses here, but a stored 0 still leaves no port, as StoredPorts shows.
TEST(SyncthingCredentials, PortParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"8384", 8384}, {"+8384", 8384}, {"65535", 65535}, {"0", 0},          {"00080", 80},
        {"70000", {}},  {"65536", {}},   {"-1", {}},       {"", {}},          {"+", {}},
        {"++1", {}},    {"abc", {}},     {"83a4", {}},     {"8384 ", {}},     {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SyncthingCredentials, WritePrivate) {
    TempDir dir;
    fs::path file = dir.path() / "secret";
    // A new file is created with mode 0600.
    ASSERT_TRUE(write_private(file, "one").ok());
    EXPECT_EQ(read_bytes(file), "one");
    EXPECT_EQ(mode_of(file), 0600u);

    // An existing file readable by others is narrowed and replaced whole.
    write_bytes(file, "a much longer old content\n");
    ::chmod(file.c_str(), 0644);
    // The old file was 0644 and longer; afterwards it is 0600 and holds only "two", with no
    // leftover tail of the old content.
    ASSERT_TRUE(write_private(file, "two").ok());
    EXPECT_EQ(read_bytes(file), "two");
    EXPECT_EQ(mode_of(file), 0600u);

    // A missing parent directory is not created; the error is "write <path>: " followed by the
    // system's message.
    auto missing = write_private(dir.path() / "no" / "file", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "write " + (dir.path() / "no" / "file").string() + ": No such file or directory");
}

// 200 keys must all differ and together use all 16 hex digits, which a generator stuck on part of
// the alphabet would fail.
TEST(SyncthingCredentials, GeneratedKeys) {
    std::set<std::string> keys;
    std::set<char> digits;
    for (int i = 0; i < 200; ++i) {
        std::string key = gen_api_key();
        ASSERT_TRUE(is_generated_key(key)) << key;
        keys.insert(key);
        digits.insert(key.begin(), key.end());
    }
    EXPECT_EQ(keys.size(), 200u);
    EXPECT_EQ(digits.size(), 16u);
}

TEST(SyncthingCredentials, FreshHome) {
    TempDir dir;
    // The home and its missing parents are created by load_or_init_creds.
    fs::path home = dir.path() / "data" / "com.korvanel.sync" / "syncthing";
    auto manager = manager_on(home);
    EXPECT_EQ(manager->api_key(), "");
    test::LogCapture log;
    ASSERT_TRUE(manager->load_or_init_creds().ok());

    // The home is created with mode 0700 and the key file with mode 0600. No GUI port file is
    // written, so the port stays 0 and gui_url fails until the engine has a port.
    EXPECT_EQ(mode_of(home), 0700u);
    std::string key = read_bytes(home / ".apikey");
    EXPECT_TRUE(is_generated_key(key)) << key;
    EXPECT_EQ(mode_of(home / ".apikey"), 0600u);
    EXPECT_EQ(manager->api_key(), key);
    EXPECT_FALSE(fs::exists(home / ".gui-port"));
    EXPECT_EQ(manager->gui_port(), 0);
    EXPECT_EQ(manager->base_url(), "http://127.0.0.1:0");
    ASSERT_FALSE(manager->gui_url().ok());
    EXPECT_EQ(manager->gui_url().error(), "Syncthing no s'està executant");
    // The generated key never appears in the captured log.
    EXPECT_EQ(log.text().find(key), std::string::npos);

    // The key is kept: a second call and a later run read the same one.
    ASSERT_TRUE(manager->load_or_init_creds().ok());
    EXPECT_EQ(manager->api_key(), key);
    auto next_run = manager_on(home);
    ASSERT_TRUE(next_run->load_or_init_creds().ok());
    EXPECT_EQ(next_run->api_key(), key);
}

// A usable stored key is kept as read and its file left byte-for-byte unchanged, BOM included. A
// blank key, one with control characters (including DEL and C1), or one that is not UTF-8 is
// replaced by a generated key, which is written back with mode 0600.
TEST(SyncthingCredentials, StoredKeys) {
    struct Case {
        const char* what;
        std::string stored;
        std::optional<std::string> kept;  // nothing: replaced by a generated key
    };
    const Case cases[] = {
        {"BOM, blanks and line end", "\xEF\xBB\xBF  mykey\n", "mykey"},
        {"any visible text", "cl\xC3\xA9-k\xC3\xA8y", "cl\xC3\xA9-k\xC3\xA8y"},
        {"white space only", "   \n", std::nullopt},
        {"empty", "", std::nullopt},
        {"control character", "bad\x01key", std::nullopt},
        {"line break inside", "line1\r\nX-Other: 1", std::nullopt},
        {"DEL", "key\x7f", std::nullopt},
        {"C1 control", "key\xC2\x85x", std::nullopt},
        {"not UTF-8", "\xFF\xFEgarbage", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "home");
        write_bytes(dir.path() / "home" / ".apikey", c.stored);
        auto manager = manager_on(dir.path() / "home");
        ASSERT_TRUE(manager->load_or_init_creds().ok()) << c.what;
        if (c.kept) {
            EXPECT_EQ(manager->api_key(), *c.kept) << c.what;
            EXPECT_EQ(read_bytes(dir.path() / "home" / ".apikey"), c.stored) << c.what;
        } else {
            EXPECT_TRUE(is_generated_key(manager->api_key())) << c.what;
            EXPECT_EQ(read_bytes(dir.path() / "home" / ".apikey"), manager->api_key()) << c.what;
            EXPECT_EQ(mode_of(dir.path() / "home" / ".apikey"), 0600u) << c.what;
        }
    }
}

// Anything unreadable, out of range, or 0 leaves the port at 0. A valid port, after the usual
// trimming, becomes part of base_url.
TEST(SyncthingCredentials, StoredPorts) {
    struct Case {
        std::string stored;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"8384", 8384}, {"+8384", 8384}, {"\xEF\xBB\xBF 8384 \n", 8384}, {"70000", 0}, {"-1", 0},
        {"", 0},        {"abc", 0},      {"0", 0},                        {"\xFF", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "home");
        write_bytes(dir.path() / "home" / ".gui-port", c.stored);
        auto manager = manager_on(dir.path() / "home");
        ASSERT_TRUE(manager->load_or_init_creds().ok());
        EXPECT_EQ(manager->gui_port(), c.port) << '"' << c.stored << '"';
        // Every valid port in the cases is 8384, so the URL is checked only for those.
        if (c.port != 0) {
            EXPECT_EQ(manager->base_url(), "http://127.0.0.1:8384");
        }
    }
}

TEST(SyncthingCredentials, Failures) {
    TempDir dir;
    // The key cannot be written: the call fails, the key stays empty, and the next call
    // generates another one and succeeds.
    fs::path home = dir.path() / "home";
    // A directory at the key file's place makes the write fail; the key is then not kept in memory
    // either.
    fs::create_directories(home / ".apikey");
    auto manager = manager_on(home);
    auto failed = manager->load_or_init_creds();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "write " + (home / ".apikey").string() + ": Is a directory");
    EXPECT_EQ(manager->api_key(), "");
    fs::remove(home / ".apikey");
    // Once the directory is gone the next call generates a key and succeeds.
    ASSERT_TRUE(manager->load_or_init_creds().ok());
    EXPECT_TRUE(is_generated_key(manager->api_key()));

    // The home cannot be created under a file.
    write_bytes(dir.path() / "file", "x");
    // A regular file in the home's parent path stops the home from being created.
    auto blocked = manager_on(dir.path() / "file" / "home")->load_or_init_creds();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "create home dir: Not a directory");
}

TEST(SyncthingCredentials, LoopbackPorts) {
    // A port that the test holds cannot be taken by anything else meanwhile (a port found
    // free a moment ago could be).
    const test::PortReservation held;
    // The port returned is never the one the test is holding.
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, 0);
    EXPECT_NE(*port, held.port());
    // Bound without a listener, the port is still one the engine can bind; with one, not.
    EXPECT_TRUE(port_is_bindable(held.port()));

    // SO_REUSEADDR lets this socket bind the port the reservation already holds; once it listens,
    // the port no longer counts as bindable.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(held.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_FALSE(port_is_bindable(held.port()));
    ::close(fd);
    // Port 0 is never reported as bindable.
    EXPECT_FALSE(port_is_bindable(0));
}

}  // namespace
}  // namespace korvanel::syncthing
