/*
 * Prepares the log folder and points the shared global logger at one file in it.
 */
#include "platform/services.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "support/log.h"

namespace korvanel::platform {

Status start_logging_service(const std::filesystem::path& log_dir, std::string_view product_name) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec) return fail(fmt::format("create log folder {}: {}", log_dir.string(), ec.message()));
    // The log names the user's files; its folder is the owner's alone.
    std::filesystem::permissions(log_dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail(fmt::format("create log folder {}: {}", log_dir.string(), ec.message()));
    const std::filesystem::path file = log_dir / fmt::format("{}.log", product_name);
    log::Logger& logger = log::global();
    logger.set_min_level(log::Level::Info);
    // default_cap is the size limit passed to the logger. When opening fails, errno supplies the
    // reason text.
    if (!logger.open_file(file, log::Logger::default_cap))
        return fail(fmt::format("open log file {}: {}", file.string(), std::strerror(errno)));
    return ok();
}

}  // namespace korvanel::platform
