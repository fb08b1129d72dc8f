// Imports every entry of a folder into another folder through the import's own code
// (folder checks, then the copying step on the pool for blocking work), as the
// "import_files" command does for dropped files. Timed as a whole process next to `cp`
// of the same files; bench/import_vs_cp.sh does both.
//
//   import_bench SOURCE_FOLDER DESTINATION_FOLDER

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browse/import.h"
#include "support/log.h"
#include "support/tasks.h"

namespace fs = std::filesystem;
using namespace korvanel;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_FOLDER DESTINATION_FOLDER\n", argv[0]);
        return 2;
    }
    log::global().set_stdout(nullptr);
    const fs::path source = fs::absolute(argv[1]);
    const fs::path dest = fs::absolute(argv[2]);

    // Dropped files arrive as a list of absolute paths, in the order the desktop gives.
    std::vector<std::string> sources;
    for (const auto& entry : fs::directory_iterator(source)) sources.push_back(entry.path().string());
    std::sort(sources.begin(), sources.end());

    TaskPool blocking{1};
    browse::FolderLookup folder = [&]() -> Result<std::optional<browse::FolderRef>> {
        return std::optional<browse::FolderRef>{browse::FolderRef{"bench", dest, {}}};
    };
    auto names = browse::import_files(folder, blocking, "/", sources);
    if (!names) {
        std::fprintf(stderr, "import failed: %s\n", names.error().c_str());
        return 1;
    }
    std::printf("%zu file(s)\n", names->size());
    return 0;
}
