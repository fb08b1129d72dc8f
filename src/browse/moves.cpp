/*
 * Moves files within the synced tree in two steps. plan_moves holds the destination folder and
 * every source, refuses non-regular sources, skips files already in the destination, and picks
 * free target names, counting names already chosen by the plan. The plan travels as server-form
 * JSON and comes back through move_plans_from_json. execute_moves then holds each source and
 * destination folder again, because the tree may have changed since planning, and renames without
 * replacing, stopping at the first failure.
 */
#include "browse/moves.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "browse/beneath.h"
#include "browse/paths.h"
#include "browse/text.h"
#include "core/dispatcher.h"
#include "support/log.h"
#include "support/utf8.h"

namespace korvanel::browse {

OrderedJson MovePlan::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["from"] = from;
    out["to"] = to;
    return out;
}

OrderedJson to_json(const std::vector<MovePlan>& plan) {
    OrderedJson out = OrderedJson::array();
    for (const MovePlan& move : plan) out.push_back(move.to_json());
    return out;
}

namespace {

Error invalid_type(const Json& value, std::string_view expected) {
    return fail(invalid_type_text(value, expected));
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string target_exists_text(std::string_view name) {
    return fmt::format("Ja hi ha un fitxer anomenat {} a la carpeta de destí", name);
}

}  // namespace

// Example: ["/a.txt", "/docs/a.txt"] is read as a plan, and ["/a.txt"] fails with "invalid length
// 1". In the object form, any member other than the two is ignored.
Result<MovePlan> move_plan_from_json(const Json& value) {
    auto text = [](const Json& v) -> Result<std::string> {
        if (!v.is_string()) return invalid_type(v, "a string");
        return v.get<std::string>();
    };
    if (value.is_object()) {
        MovePlan plan;
        // "from" is read before "to", so when both are bad the error for "from" is the one
        // reported.
        for (auto [key, into] : {std::pair{"from", &plan.from}, std::pair{"to", &plan.to}}) {
            auto it = value.find(key);
            if (it == value.end()) return fail(fmt::format("missing field `{}`", key));
            auto t = text(*it);
            if (!t) return std::move(t).take_error();
            *into = std::move(*t);
        }
        return plan;
    }
    if (value.is_array()) {
        if (value.size() < 2)
            return fail(fmt::format("invalid length {}, expected struct MovePlan with 2 elements", value.size()));
        if (value.size() > 2)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        auto from = text(value[0]);
        if (!from) return std::move(from).take_error();
        auto to = text(value[1]);
        if (!to) return std::move(to).take_error();
        return MovePlan{std::move(*from), std::move(*to)};
    }
    return invalid_type(value, "struct MovePlan");
}

// The first bad entry fails the whole plan; a partial plan is never answered.
Result<std::vector<MovePlan>> move_plans_from_json(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<MovePlan> plan;
    plan.reserve(value.size());
    for (const Json& item : value) {
        auto move = move_plan_from_json(item);
        if (!move) return std::move(move).take_error();
        plan.push_back(std::move(*move));
    }
    return plan;
}

Result<std::vector<MovePlan>> plan_moves(const fs::path& root, const std::vector<std::string>& paths,
                                         std::string_view into) {
    auto dest = hold_folder(root, into);
    if (!dest) return std::move(dest).take_error();
    // A trailing "/" on the page's text would otherwise give "folder//name".
    const std::string dest_prefix = without_trailing_slashes(server_path(into));

    std::vector<MovePlan> plan;
    // Lets unique_name_in treat names this plan has already chosen as taken, since nothing is on
    // disk under those names yet.
    std::vector<std::string> planned;
    for (const std::string& text : paths) {
        auto source = hold_item(root, text);
        if (!source) return std::move(source).take_error();
        // A single non-regular source fails the whole plan before anything is answered.
        if (!source->regular) return fail(std::string(only_files_move_text));
        // The entry's own folder decides, so a link is moved as the link it is.
        if (source->parent_path == dest->path) continue;

        std::string target = unique_name_in(dest->fd.get(), utf8_repair(source->name), [&](const std::string& name) {
            return std::find(planned.begin(), planned.end(), name) != planned.end();
        });
        // With the root as destination, dest_prefix is "", so a target reads "/name".
        plan.push_back(MovePlan{server_path(text), server_path(dest_prefix + "/" + target)});
        planned.push_back(std::move(target));
    }
    return plan;
}

Result<std::uint64_t> execute_moves(const fs::path& root, const std::vector<MovePlan>& plan) {
    std::uint64_t count = 0;
    for (const MovePlan& move : plan) {
        auto source = hold_item(root, move.from);
        if (!source) return std::move(source).take_error();
        // Splits on the last slash: "/docs/a.txt" gives folder "/docs" and name "a.txt", while
        // "/a.txt" gives the root "".
        std::size_t slash = move.to.rfind('/');
        if (slash == std::string::npos) return fail(std::string(invalid_path_text));
        auto folder = hold_folder(root, std::string_view(move.to).substr(0, slash));
        // A file named as the folder cannot take the move; the rename would say so.
        const bool not_folder = !folder && folder.error() == not_a_folder_text;
        if (!folder && !not_folder) return std::move(folder).take_error();

        std::string name = move.to.substr(slash + 1);
        if (name.find('\0') != std::string::npos) return fail(std::string(invalid_path_text));
        // "", "." and ".." name the folder or its parent: always taken.
        if (name.empty() || name == "." || name == "..") return fail(target_exists_text(name));

        // Preset so that the not-a-folder case skips the rename and goes straight to the report
        // below as ENOTDIR.
        int error = ENOTDIR;
        if (!not_folder) {
            if (taken_in(folder->fd.get(), name)) return fail(target_exists_text(name));
            // Both ends are named through the folders held open, so a folder swapped for a
            // link in the meantime cannot take the move elsewhere. RENAME_NOREPLACE also
            // refuses a target created since the test just above.
            if (::renameat2(source->parent.get(), source->name.c_str(), folder->fd.get(), name.c_str(),
                            RENAME_NOREPLACE) == 0) {
                ++count;
                continue;
            }
            error = errno;
        }
        log::warn(log::target::browse, "move {} -> {}: {}", move.from, move.to, errno_text(error));
        // Covers a target that appeared after taken_in, which RENAME_NOREPLACE refuses with
        // EEXIST.
        if (error == EEXIST) return fail(target_exists_text(name));
        return fail(fmt::format("No s'ha pogut moure {}", name));
    }
    log::info(log::target::browse, "moved {} file(s)", count);
    return count;
}

}  // namespace korvanel::browse
