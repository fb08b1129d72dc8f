#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

// Moving files of the synced folder into another folder of the same tree, in two steps:
// a plan that the page reports to the web API, then the renames. Moves never overwrite.
namespace korvanel::browse {

struct MovePlan {
    std::string from;  // server form
    std::string to;    // server form: destination folder, "/", target name

    // {"from", "to"} in this order.
    OrderedJson to_json() const;
    bool operator==(const MovePlan&) const = default;
};

OrderedJson to_json(const std::vector<MovePlan>& plan);

// Reads one plan entry: an object with text members "from" and "to" (others ignored), or
// an array of exactly two texts. The failure is the JSON reader's description.
Result<MovePlan> move_plan_from_json(const Json& value);
// Reads the whole plan: an array of entries.
Result<std::vector<MovePlan>> move_plans_from_json(const Json& value);

inline constexpr std::string_view only_files_move_text = "Només es poden moure fitxers";

// Plans moving the files `paths` into the folder `into`, every source checked before
// anything is answered; sources already in the destination produce no move.
Result<std::vector<MovePlan>> plan_moves(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                         std::string_view into);

// Carries a plan out entry by entry and stops at the first failure, keeping the moves
// already made. A target that exists is refused, also one that appears at the last
// moment. Answers the count of files moved.
Result<std::uint64_t> execute_moves(const std::filesystem::path& root, const std::vector<MovePlan>& plan);

}  // namespace korvanel::browse
