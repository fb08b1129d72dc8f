// The folder listing on big folders: wall time of one "list_folder" (reading the
// directory, the engine's view, sorting and the JSON answer) and the number of engine
// requests it makes, for 1,000, 10,000 and 50,000 files. The engine is scripted in
// three moods: in step (complete need lists), busy (a full page of pending items, so
// the view is incomplete and files are settled one by one) and unreachable after the
// folder lookup (every request fails).
//
//   listing_bench [WORK_DIR]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "browse/listing.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace korvanel;

namespace {

enum class Mood { InStep, Busy, Unreachable };

const char* mood_name(Mood mood) {
    switch (mood) {
        case Mood::InStep: return "in step";
        case Mood::Busy: return "busy";
        case Mood::Unreachable: return "unreachable";
    }
    return "";
}

class ScriptedEngine final : public browse::ListingSource {
public:
    ScriptedEngine(fs::path root, Mood mood) : m_root(std::move(root)), m_mood(mood) {}

    Result<std::optional<browse::FolderRef>> folder() override {
        return std::optional<browse::FolderRef>{browse::FolderRef{"bench", m_root, std::string("SERVER"), false}};
    }

    Result<Json> peek(const std::string& path) override {
        ++requests;
        if (m_mood == Mood::Unreachable) return fail("syncthing unreachable: connection refused");
        if (path.rfind("/rest/db/need", 0) == 0) {
            Json rest = Json::array();
            // A busy engine fills its first page with items of another folder.
            if (m_mood == Mood::Busy)
                for (int i = 0; i < 2000; ++i) rest.push_back({{"name", "Other/pending-" + std::to_string(i)}, {"type", "FILE_INFO_TYPE_FILE"}});
            return Json{{"progress", Json::array()}, {"queued", Json::array()}, {"rest", rest}};
        }
        if (path.rfind("/rest/db/remoteneed", 0) == 0) return Json{{"files", Json::array()}};
        if (path.rfind("/rest/folder/errors", 0) == 0) return Json{{"errors", nullptr}};
        if (path.rfind("/rest/db/file", 0) == 0)
            return Json{{"local", {{"version", Json::array({"a:1"})}}},
                        {"global", {{"version", Json::array({"a:1"})}}},
                        {"availability", Json::array({Json{{"id", "SERVER"}}})}};
        return fail("syncthing returned 404 Not Found");
    }

    browse::LocalState upload_state() override { return browse::LocalState::of(browse::LocalState::Kind::Uploading); }

    int requests = 0;

private:
    fs::path m_root;
    Mood m_mood;
};

void fill(const fs::path& dir, int files) {
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) {
        std::ofstream(dir / ("Factura " + std::to_string(i) + ".pdf")) << "x";
    }
    for (int i = 0; i < 20; ++i) fs::create_directories(dir / ("Carpeta " + std::to_string(i)));
}

}  // namespace

int main(int argc, char** argv) {
    log::global().set_stdout(nullptr);
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "korvanel-listing-bench";
    fs::remove_all(work);

    std::printf("%-8s %-12s %10s %10s %10s %9s\n", "files", "engine", "median ms", "best ms", "JSON KiB", "requests");
    for (int files : {1'000, 10'000, 50'000}) {
        const fs::path root = work / std::to_string(files);
        fill(root / "Client", files);
        for (Mood mood : {Mood::InStep, Mood::Busy, Mood::Unreachable}) {
            std::vector<double> ms;
            int requests = 0;
            std::size_t bytes = 0;
            for (int run = 0; run < 7; ++run) {
                ScriptedEngine engine(root, mood);
                const auto start = std::chrono::steady_clock::now();
                auto entries = browse::list_folder(engine, "/Client");
                if (!entries) {
                    std::fprintf(stderr, "listing failed: %s\n", entries.error().c_str());
                    return 1;
                }
                const std::string answer = browse::to_json(*entries).dump();
                const auto end = std::chrono::steady_clock::now();
                ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
                requests = engine.requests;
                bytes = answer.size();
            }
            std::sort(ms.begin(), ms.end());
            std::printf("%-8d %-12s %10.1f %10.1f %10zu %9d\n", files, mood_name(mood), ms[ms.size() / 2], ms.front(),
                        bytes / 1024, requests);
        }
    }
    fs::remove_all(work);
    return 0;
}
