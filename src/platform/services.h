#pragma once

// Services whose work is the same on every desktop, started by each platform's `build`.

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace korvanel::platform {

// The program's one log: records from info up, to standard output and to the file
// "{product name}.log" in `log_dir`, which is created with its parents. The file is begun
// afresh when a record would take it past 1,000,000 bytes.
Status start_logging_service(const std::filesystem::path& log_dir, std::string_view product_name);

}  // namespace korvanel::platform
