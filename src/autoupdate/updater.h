#pragma once

// The self-updater: reads the update feed, compares its version with the running one,
// downloads the archive it names into an unnamed temporary file, verifies its minisign
// signature, and unpacks it in place of the install folder.
//
// The feed ("latest.json") is a JSON object:
//   {"version": "0.12.0", "notes": "…", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/korvanel-sync.tar.gz",
//                                   "signature": "<base64 of the whole .minisig file>"}}}
// "notes" and "pub_date" may be missing; a leading "v" on the version is accepted.
//
// What a signature must show besides verifying against the configured key: its trusted
// comment names the version that the feed announces, as a blank- or tab-separated token
// "version:V" (for example "timestamp:1767225600 file:korvanel-sync.tar.gz
// version:0.12.0"). Every such token must name the announced version, and at least one
// must be there. This ties the signed archive to the version, so an older signed archive
// cannot be announced as a newer version.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/minisign.h"
#include "autoupdate/temp_file.h"
#include "autoupdate/transfer.h"
#include "autoupdate/unpack.h"
#include "core/context.h"
#include "support/result.h"
#include "support/semver.h"

namespace korvanel::autoupdate {

// The feed entry that this build installs.
inline constexpr const char* platform_key = "linux-x86_64";

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // feed addresses, tried in order; https only
    std::string pubkey;                  // minisign public key (base64 of the key file)
    std::string current_version;         // the running version
    std::string target = platform_key;
    std::filesystem::path download_dir;  // empty: the system's temporary folder
    std::uint64_t max_feed_bytes = 1 << 20;
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    UnpackLimits unpack;
    TransferOptions transfer;
};

// The updater settings of the compiled-in context. Test builds let the environment
// replace the feed (KORVANEL_TEST_UPDATE_FEED), the key (KORVANEL_TEST_UPDATE_PUBKEY),
// the trusted CA (KORVANEL_TEST_UPDATE_CA, a PEM file) and the window of the transfer
// rate rule (KORVANEL_TEST_UPDATE_RATE_WINDOW_MS, so that a test sees slow lines judged
// within a second); release builds do not contain that code.
UpdaterConfig updater_config(const Context& context);

// Checks the trusted comment rule described above.
Status check_trusted_version(std::string_view trusted_comment, std::string_view version);

struct Downloaded;

// What settings the download and the install need; shared by the records of one updater.
struct DownloadSettings;

// An offered update, as the check found it in the feed.
struct Update {
    std::string current_version;  // as the updater was given it
    std::string version;          // as the feed announces it
    std::string notes;
    std::string pub_date;
    std::string url;
    minisign::Signature signature;

    // Downloads the archive into an unnamed temporary file and verifies it. Memory use does
    // not depend on the archive's size.
    Result<Downloaded> download_and_verify() const;

    std::shared_ptr<const DownloadSettings> settings;
};

// A downloaded archive whose signature has been verified. It lives in an unnamed
// temporary file that disappears with this record.
struct Downloaded {
    Update update;
    TempFile archive;
    std::uint64_t size = 0;
};

class Updater {
public:
    // Fails on settings that can never work: no feed address, an address that is not
    // https, a running version or key that does not parse.
    static Result<Updater> build(UpdaterConfig config);

    // None when the feed offers no version greater than the running one.
    Result<std::optional<Update>> check() const;

private:
    Updater() = default;
    UpdaterConfig m_config;
    SemVer m_current;
    std::shared_ptr<const DownloadSettings> m_settings;
};

// Build and check in one step.
Result<std::optional<Update>> check(const UpdaterConfig& config);

// Unpacks the verified archive in place of `install_dir` (see install_bundle) and gives
// the path of the installed executable, which the caller starts again.
Result<std::filesystem::path> install(const Downloaded& downloaded, const std::filesystem::path& install_dir);

}  // namespace korvanel::autoupdate
