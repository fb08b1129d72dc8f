// Verifying and downloading a large update archive: throughput, and the growth of the
// process's peak RSS, which must stay a small fraction of the archive's size because
// the archive is streamed through a file, never held in memory.
//
// Run: cmake --build <dir> --target bench_autoupdate (or <dir>/bench/autoupdate_bench).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "autoupdate/minisign.h"
#include "autoupdate/updater.h"
#include "common/autoupdate_fixtures.h"
#include "common/loopback_http.h"
#include "manifest.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanel;
using namespace korvanel::autoupdate;
namespace upd = korvanel::test::update;

constexpr std::uint64_t archive_size = std::uint64_t{256} << 20;
// Far below the archive's size; what a streaming path needs is buffers of about 1 MiB.
constexpr std::uint64_t rss_budget = std::uint64_t{32} << 20;

struct Material {
    upd::TempDir dir;
    upd::MinisignKey key;
    fs::path archive = dir.path() / "large.tar.gz";
    std::string signatures[2];

    Material() {
        upd::write_file(archive, "");
        fs::resize_file(archive, archive_size);  // sparse zeros: the content does not matter here
        signatures[0] = key.sign(archive, "version:0.12.0", upd::SignForm::Prehashed);
        signatures[1] = key.sign(archive, "version:0.12.0", upd::SignForm::Legacy);
    }
};

Material& material() {
    static Material m;
    return m;
}

void report_rss(benchmark::State& state, std::uint64_t growth) {
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
    if (growth > rss_budget) state.SkipWithError("peak RSS grew by more than 32 MiB");
}

void BM_VerifyFile(benchmark::State& state) {
    Material& m = material();
    auto key = minisign::PublicKey::parse(m.key.pubkey_base64());
    auto signature = minisign::Signature::parse(m.signatures[state.range(0)]);
    int fd = ::open(m.archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t growth = 0;
    for (auto _ : state) {
        upd::reset_peak_rss();
        std::uint64_t baseline = upd::peak_rss();
        Status status = minisign::verify_file(fd, *key, *signature);
        growth = std::max(growth, upd::peak_rss() - baseline);
        if (!status) state.SkipWithError(status.error().c_str());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive_size));
    state.SetLabel(state.range(0) == 0 ? "prehashed" : "legacy");
    report_rss(state, growth);
}
BENCHMARK(BM_VerifyFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole download over loopback HTTPS: the archive comes from a child process.
void BM_DownloadAndVerify(benchmark::State& state) {
    if (!manifest::test_build) {
        state.SkipWithError("needs a test build (test CA)");
        return;
    }
    Material& m = material();
    auto certs = test::TestCertificates::generate();
    upd::ChildFileServer files(m.archive, "/large.tar.gz", certs.server_cert, certs.server_key);
    test::LoopbackHttpServer feed(test::LoopbackHttpServer::Tls{certs.server_cert, certs.server_key});
    const std::string signature = upd::base64(m.signatures[state.range(0)]);
    feed.on("GET", "/latest.json", [&](const test::HttpRequest&) {
        Json entry = {{"url", files.url()}, {"signature", signature}};
        return test::HttpResponse::json(Json{{"version", "0.12.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
    });
    UpdaterConfig config;
    config.endpoints = {feed.base_url() + "/latest.json"};
    config.pubkey = m.key.pubkey_base64();
    config.current_version = "0.11.1";
    config.transfer.ca_file = certs.ca_cert;
    config.download_dir = m.dir.path();

    std::uint64_t growth = 0;
    for (auto _ : state) {
        auto found = check(config);
        if (!found || !*found) {
            state.SkipWithError("no update found");
            break;
        }
        upd::reset_peak_rss();
        std::uint64_t baseline = upd::peak_rss();
        auto downloaded = (*found)->download_and_verify();
        growth = std::max(growth, upd::peak_rss() - baseline);
        if (!downloaded) state.SkipWithError(downloaded.error().c_str());
    }
    certs.remove();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive_size));
    state.SetLabel(state.range(0) == 0 ? "prehashed" : "legacy");
    report_rss(state, growth);
}
BENCHMARK(BM_DownloadAndVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
