#pragma once

// Material for the updater's tests and benchmarks, all made at run time: minisign key
// pairs and signatures from Debian's minisign, tar.gz archives with exactly the entries
// a case needs, peak-memory readings, and an HTTPS file server in a child process (so
// that a large body it holds does not count toward the test process's memory).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::test::update {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
std::string base64(std::string_view bytes);

// A fresh temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

enum class SignForm { Prehashed, Legacy };

// A key pair made with `minisign -G -W` (no password).
class MinisignKey {
public:
    MinisignKey();
    // The base64 of the whole public-key file: the form the build settings carry.
    std::string pubkey_base64() const;
    std::string public_file_text() const;
    // Signs `file` and gives the text of the signature file.
    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     SignForm form = SignForm::Prehashed) const;

private:
    TempDir m_dir;
};

enum class EntryKind { File, Directory, Symlink, Hardlink, Fifo, CharDevice };

struct ArchiveEntry {
    std::string path;
    EntryKind kind = EntryKind::File;
    std::string content;  // files
    std::string link;     // symlink target or hard-link source
    unsigned mode = 0644;
};

// Writes a gzip-compressed pax tar holding exactly these entries, unchecked.
void write_tar_gz(const fs::path& out, const std::vector<ArchiveEntry>& entries);

// A minimal bundle: the executable "korvanel-sync" (a script whose text holds `marker`)
// and an executable "syncthing".
std::vector<ArchiveEntry> bundle_entries(std::string_view marker);

// Resets the kernel's peak-RSS mark of this process to its current RSS; false when the
// kernel refuses.
bool reset_peak_rss();
// The peak RSS of this process since the last reset, in bytes.
std::uint64_t peak_rss();

// Serves one file over HTTPS on 127.0.0.1 from a child process, under `url_path`.
class ChildFileServer {
public:
    ChildFileServer(const fs::path& file, std::string url_path, const fs::path& cert, const fs::path& key);
    ~ChildFileServer();
    ChildFileServer(const ChildFileServer&) = delete;
    ChildFileServer& operator=(const ChildFileServer&) = delete;
    // "https://localhost:PORT/…".
    std::string url() const;

private:
    pid_t m_pid = -1;
    int m_control = -1;  // closing it tells the child to stop
    std::uint16_t m_port = 0;
    std::string m_path;
};

}  // namespace korvanel::test::update
