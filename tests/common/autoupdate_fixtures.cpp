/*
 * Builds the updater tests' material at run time: it runs the minisign tool through the shell to
 * make key pairs and signatures, writes tar.gz archives with libarchive, reads and resets the
 * process's peak memory through /proc, and forks an HTTPS file server. `TempDir` gives
 * `MinisignKey` a private folder for its key files and last signature, and `read_file` turns those
 * files into strings. `ChildFileServer` talks to its child over two pipes: one carries the port up
 * once, and the other stays open for as long as the server should run.
 */
#include "common/autoupdate_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/loopback_http.h"

namespace korvanel::test::update {

namespace {

// `std::system` reports both a shell that could not start and a command that exited non-zero as
// non-zero, and both become an exception carrying the command text.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Wraps the path in single quotes and turns each embedded quote into '\'' so the shell reads it
// literally; for example, a'b becomes 'a'\''b'.
std::string quote(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string quote(const std::string& text) { return quote(fs::path(text)); }

}  // namespace

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write " + path.string());
}

std::string base64(std::string_view bytes) {
    // A negative result is a failed initialisation; calling it again after a success is not an
    // error.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvanel-update-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    m_path = pattern;
}

// Uses the error_code overload so a failed removal cannot throw from the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

MinisignKey::MinisignKey() {
    // minisign prints the key id in the key file's comment without leading zeros, so one
    // key in sixteen makes a shorter file; suites rely on the usual 152-character form.
    do {
        run(fmt::format("minisign -G -f -W -p {} -s {} </dev/null >/dev/null 2>&1", quote(m_dir.path() / "key.pub"),
                        quote(m_dir.path() / "key.sec")));
    } while (pubkey_base64().size() != 152);
}

std::string MinisignKey::public_file_text() const { return read_file(m_dir.path() / "key.pub"); }

std::string MinisignKey::pubkey_base64() const { return base64(public_file_text()); }

std::string MinisignKey::sign(const fs::path& file, const std::string& trusted_comment, SignForm form) const {
    fs::path sig = m_dir.path() / "last.minisig";
    // Each signature overwrites the same "last.minisig" in the key's folder before it is read
    // back, so two signings with one key must not overlap; "-l" selects the legacy form and an
    // empty argument leaves the default prehashed form.
    run(fmt::format("minisign -S {} -s {} -m {} -x {} -t {} </dev/null >/dev/null 2>&1",
                    form == SignForm::Legacy ? "-l" : "", quote(m_dir.path() / "key.sec"), quote(file), quote(sig),
                    quote(trusted_comment)));
    return read_file(sig);
}

void write_tar_gz(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed modification time, so an entry's header does not depend on when the test ran.
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        switch (e.kind) {
            case EntryKind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case EntryKind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case EntryKind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            // A hard link is stored as a regular-file entry that names its source; it is given no
            // size or data of its own.
            case EntryKind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            case EntryKind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case EntryKind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
        // Data is written only for files, and only after the header has declared its size.
        if (e.kind == EntryKind::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::vector<ArchiveEntry> bundle_entries(std::string_view marker) {
    return {
        {"korvanel-sync", EntryKind::File, fmt::format("#!/bin/sh\necho {}\n", marker), "", 0755},
        {"syncthing", EntryKind::File, "#!/bin/sh\necho engine\n", "", 0755},
    };
}

bool reset_peak_rss() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Anything other than a full one-byte write counts as the kernel refusing.
    bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // in kB
    return 0;
}

ChildFileServer::ChildFileServer(const fs::path& file, std::string url_path, const fs::path& cert,
                                 const fs::path& key)
    : m_path(std::move(url_path)) {
    int port_pipe[2], control_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(control_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork");
    if (m_pid == 0) {
        ::close(port_pipe[0]);
        ::close(control_pipe[1]);
        // In the child, the exit code is 1 if the port could not be passed to the parent.
        int code = 0;
        {
            // The body is read before the server starts and lives only in the child, so it never
            // adds to the parent's memory.
            std::string body = read_file(file);
            LoopbackHttpServer server(LoopbackHttpServer::Tls{cert, key});
            server.on("GET", m_path, [&body](const HttpRequest&) {
                HttpResponse response;
                response.body = body;
                return response;
            });
            std::uint16_t port = server.port();
            if (::write(port_pipe[1], &port, sizeof port) != sizeof port) code = 1;
            char c;
            // The loop blocks until the parent closes the control pipe, which reads as end of
            // file, or until the read fails; no byte is ever expected.
            while (code == 0 && ::read(control_pipe[0], &c, 1) > 0) {
            }
            server.stop();
        }
        ::_exit(code);
    }
    ::close(port_pipe[1]);
    ::close(control_pipe[0]);
    m_control = control_pipe[1];
    // This blocks until the child writes its port. If the child dies first, the read sees end of
    // file, returns short, and the constructor throws.
    ssize_t n = ::read(port_pipe[0], &m_port, sizeof m_port);
    ::close(port_pipe[0]);
    if (n != sizeof m_port) throw std::runtime_error("file server did not start");
}

ChildFileServer::~ChildFileServer() {
    // The pipe is closed before waiting, because the child only exits on end of file; the reverse
    // order would wait forever.
    if (m_control >= 0) ::close(m_control);
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string ChildFileServer::url() const { return fmt::format("https://localhost:{}{}", m_port, m_path); }

}  // namespace korvanel::test::update
