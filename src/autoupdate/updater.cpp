/*
 * Turns the update feed into an offered Update, and an Update into a verified archive on disk.
 * Updater::build validates the configuration once and copies the key, transfer options, download
 * folder and size limits into a shared DownloadSettings. check fetches the feed, compares versions
 * and returns an Update that points at those settings. Update::download_and_verify checks the
 * signature envelope and the signed version before any download, then streams the archive into a
 * temporary file and verifies it, and install unpacks that file. The steps must run in this order,
 * because each one consumes the record the previous one returns.
 */
#include "autoupdate/updater.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "manifest.h"
#include "support/json.h"

namespace korvanel::autoupdate {

namespace fs = std::filesystem;

// Held through a shared_ptr, so every Update and Downloaded from one Updater keeps these values
// after the Updater is gone.
struct DownloadSettings {
    minisign::PublicKey key;
    TransferOptions transfer;
    fs::path download_dir;
    std::uint64_t max_archive_bytes = 0;
    UnpackLimits unpack;
};

namespace {

// Strips at most one leading "v" or "V": "v1.2.3" parses as "1.2.3", while "vv1.2.3" hands
// "v1.2.3" to SemVer::parse.
std::optional<SemVer> parse_version(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return SemVer::parse(text);
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// A missing key and a non-string value both give an empty string, so callers test for emptiness
// rather than presence.
std::string optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

UpdaterConfig updater_config(const Context& context) {
    UpdaterConfig config;
    config.endpoints = context.updater.endpoints;
    config.pubkey = context.updater.pubkey;
    config.current_version = context.version.to_string();
    // The version here comes from the context, not the feed: a slug "x" and version "1.2.3" give
    // the user agent "x/1.2.3".
    config.transfer.user_agent = fmt::format("{}/{}", manifest::product_slug, config.current_version);
    if constexpr (manifest::test_build) {
        // Only non-empty variables take effect, and the feed variable replaces the whole endpoint
        // list with that one address.
        if (const char* feed = std::getenv("KORVANEL_TEST_UPDATE_FEED"); feed && *feed) config.endpoints = {feed};
        if (const char* key = std::getenv("KORVANEL_TEST_UPDATE_PUBKEY"); key && *key) config.pubkey = key;
        if (const char* ca = std::getenv("KORVANEL_TEST_UPDATE_CA"); ca && *ca) config.transfer.ca_file = ca;
        // strtoll reads a leading decimal number, so a value without digits gives a window of 0
        // ms.
        if (const char* window = std::getenv("KORVANEL_TEST_UPDATE_RATE_WINDOW_MS"); window && *window)
            config.transfer.rate_window = std::chrono::milliseconds(std::strtoll(window, nullptr, 10));
    }
    return config;
}

Status check_trusted_version(std::string_view comment, std::string_view version) {
    constexpr std::string_view prefix = "version:";
    // The announced version is parsed first, so a bad feed version fails before any comment token
    // is read.
    auto announced = parse_version(version);
    if (!announced) return fail(fmt::format("invalid version {}", version));
    bool named = false;
    while (!comment.empty()) {
        // Each single blank or tab splits a token; two separators in a row give an empty token,
        // which lacks the prefix and is passed over.
        std::size_t end = comment.find_first_of(" \t");
        std::string_view token = comment.substr(0, end);
        if (token.starts_with(prefix)) {
            // Both sides are parsed and printed again before comparing, so "version:v0.12.0"
            // matches an announced "0.12.0".
            auto signed_version = parse_version(token.substr(prefix.size()));
            // Build metadata counts here: two builds of one version are different archives.
            if (!signed_version || signed_version->to_string() != announced->to_string())
                return fail(fmt::format("the signature is for version {}, not {}", token.substr(prefix.size()),
                                        version));
            // A match does not end the loop: a later token naming another version still fails the
            // whole check.
            named = true;
        }
        if (end == std::string_view::npos) break;
        // Skips exactly the separator found; a trailing separator leaves an empty comment, which
        // ends the loop.
        comment.remove_prefix(end + 1);
    }
    if (!named) return fail(fmt::format("the signature names no version; expected {}", version));
    return ok();
}

Result<Updater> Updater::build(UpdaterConfig config) {
    // The checks stop at the first failure, so an empty feed list is reported even when the key is
    // also bad.
    if (config.endpoints.empty()) return fail("no update feed configured");
    for (const auto& endpoint : config.endpoints)
        if (!is_https(endpoint)) return fail(fmt::format("update feed {} is not https", endpoint));
    auto current = parse_version(config.current_version);
    if (!current) return fail(fmt::format("invalid running version {}", config.current_version));
    auto key = minisign::PublicKey::parse(config.pubkey);
    if (!key) return fail("update public key: " + key.error());

    // The key is parsed once, here; later downloads reuse the parsed form rather than
    // config.pubkey.
    auto settings = std::make_shared<DownloadSettings>();
    settings->key = *key;
    settings->transfer = config.transfer;
    // The system's temporary folder is looked up at build time, not at each download.
    settings->download_dir = config.download_dir.empty() ? fs::temp_directory_path() : config.download_dir;
    settings->max_archive_bytes = config.max_archive_bytes;
    settings->unpack = config.unpack;

    Updater updater;
    // The whole config is kept, because check still reads endpoints, target, transfer and
    // max_feed_bytes from it.
    updater.m_config = std::move(config);
    updater.m_current = *current;
    updater.m_settings = std::move(settings);
    return updater;
}

Result<std::optional<Update>> Updater::check() const {
    Result<std::string> body = fail("no update feed configured");
    // The first endpoint that answers wins; when all of them fail, the error of the last one is
    // returned.
    for (const auto& endpoint : m_config.endpoints) {
        body = fetch_text(endpoint, m_config.transfer, m_config.max_feed_bytes, "update feed");
        if (body) break;
    }
    if (!body) return std::move(body).take_error();

    // Parsing without exceptions marks malformed text as discarded instead of throwing.
    Json feed = Json::parse(*body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return fail("update feed is not a JSON object");
    auto version_field = feed.find("version");
    if (version_field == feed.end() || !version_field->is_string()) return fail("update feed has no version");
    std::string version = version_field->get<std::string>();
    auto offered = parse_version(version);
    if (!offered) return fail(fmt::format("update feed has an invalid version {}", version));
    // An equal or older version means no update, and the platform entry is only required once a
    // newer version is offered.
    if (!(*offered > m_current)) return std::optional<Update>{};

    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object()) return fail("update feed has no platforms");
    auto entry = platforms->find(m_config.target);
    if (entry == platforms->end() || !entry->is_object())
        return fail(fmt::format("update feed has no entry for {}", m_config.target));
    std::string url = optional_text(*entry, "url");
    if (!is_https(url)) return fail(fmt::format("update feed names no https archive for {}", m_config.target));
    std::string signature_text = optional_text(*entry, "signature");
    if (signature_text.empty()) return fail(fmt::format("update feed names no signature for {}", m_config.target));
    // The field holds the base64 of the whole signature file.
    auto signature = minisign::Signature::parse_base64(signature_text);
    // Parsing here makes a malformed signature fail the check rather than the later download.
    if (!signature) return fail("update feed: " + signature.error());

    Update update;
    update.current_version = m_config.current_version;
    // The version text is kept as the feed wrote it, leading "v" included, because
    // download_and_verify matches the signed comment against this text.
    update.version = std::move(version);
    update.notes = optional_text(feed, "notes");
    update.pub_date = optional_text(feed, "pub_date");
    update.url = std::move(url);
    update.signature = std::move(*signature);
    update.settings = m_settings;
    return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> check(const UpdaterConfig& config) {
    // Builds a new Updater on each call, so the configuration is validated again every time.
    auto updater = Updater::build(config);
    if (!updater) return std::move(updater).take_error();
    return updater->check();
}

Result<Downloaded> Update::download_and_verify() const {
    // A default-constructed Update has no settings; only records that come from check carry them.
    if (!settings) return fail("update record without updater settings");
    // The envelope and the version rule need no download; refuse early.
    if (auto envelope = minisign::check_envelope(settings->key, signature); !envelope)
        return fail("update signature: " + envelope.error());
    if (auto named = check_trusted_version(signature.trusted_comment, version); !named)
        return fail("update signature: " + named.error());

    // The temporary file is created only after the envelope and version checks pass, so a refused
    // update writes nothing.
    auto file = TempFile::create(settings->download_dir);
    if (!file) return std::move(file).take_error();
    // The archive is written through the descriptor and capped at max_archive_bytes; the returned
    // size goes into Downloaded.
    auto size = fetch_to_file(url, settings->transfer, file->fd(), settings->max_archive_bytes, "update download");
    if (!size) return std::move(size).take_error();
    // Verification reads the downloaded file back through the same descriptor, against the key and
    // the signature parsed during check.
    if (auto verified = minisign::verify_file(file->fd(), settings->key, signature); !verified)
        return fail("update signature: " + verified.error());

    Downloaded downloaded;
    // Copies the Update, settings pointer included, so install can still read the unpack limits.
    downloaded.update = *this;
    downloaded.archive = std::move(*file);
    downloaded.size = *size;
    return downloaded;
}

Result<fs::path> install(const Downloaded& downloaded, const fs::path& install_dir) {
    if (!downloaded.archive.valid()) return fail("update archive is gone");
    // Without settings, the default UnpackLimits apply.
    UnpackLimits limits = downloaded.update.settings ? downloaded.update.settings->unpack : UnpackLimits{};
    return install_bundle(downloaded.archive.fd(), install_dir, limits);
}

}  // namespace korvanel::autoupdate
