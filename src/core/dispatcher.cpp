/*
 * Builds the platform's error texts for failed calls, reads typed arguments out of a call's JSON
 * object and routes a named call to its registered handler. dispatch looks the name up, runs a
 * Call command on the calling thread and hands a Task command to the app's task pool. run then
 * picks the replying handler when one is set, or answers the reply with the plain handler's
 * result.
 */
#include "core/dispatcher.h"

#include <fmt/format.h>

namespace korvanel {

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string missing_arg_text(std::string_view command, std::string_view key) {
    // The command and key each appear twice; command "tokens_save" and key "json" give "invalid
    // args `json` for command `tokens_save`: command tokens_save missing required key json".
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                       command, key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view command, std::string_view parameter) {
    return fmt::format("state not managed for field `{}` on command `{}`", parameter, command);
}

namespace {

// Names the JSON type found for invalid_type_text; scalars also show their compact JSON text,
// while arrays and objects are named only as sequence or map.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", dump_compact(value));
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", dump_compact(value));
        case Json::value_t::number_float: return fmt::format("floating point `{}`", dump_compact(value));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
    return fail(invalid_arg_text(m_command, key, reason));
}

Result<Json> Args::value(std::string_view key) const {
    // Arguments that are not a JSON object fail every read, reported against whichever key was
    // asked for.
    if (!m_args.is_object()) return invalid(key, invalid_type_text(m_args, "a map"));
    auto it = m_args.find(key);
    // A missing key gets the missing-key text rather than an invalid-type one; a present null is
    // returned here and then rejected by the typed readers, unlike optional_text.
    if (it == m_args.end()) return fail(missing_arg_text(m_command, key));
    return *it;
}

Result<std::string> Args::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::move(v).take_error();
    if (!v->is_string()) return invalid(key, invalid_type_text(*v, "a string"));
    return v->get<std::string>();
}

Result<bool> Args::flag(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::move(v).take_error();
    if (!v->is_boolean()) return invalid(key, invalid_type_text(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::move(v).take_error();
    if (!v->is_array()) return invalid(key, invalid_type_text(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    // Any non-string element fails the whole read, naming the list's key rather than the element's
    // position.
    for (const Json& item : *v) {
        if (!item.is_string()) return invalid(key, invalid_type_text(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    if (!m_args.is_object()) return invalid(key, invalid_type_text(m_args, "a map"));
    auto it = m_args.find(key);
    // Null is treated like absence, so the page may send either.
    if (it == m_args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return invalid(key, invalid_type_text(*it, "a string"));
    return std::optional<std::string>{it->get<std::string>()};
}

void CommandTable::add(std::string name, Runs runs, Handler handler) {
    // Adding a name again replaces the earlier command and clears whichever handler kind it had.
    m_commands[std::move(name)] = Command{runs, std::move(handler), {}};
}

void CommandTable::add_replying(std::string name, Runs runs, ReplyingHandler handler) {
    m_commands[std::move(name)] = Command{runs, {}, std::move(handler)};
}

void CommandTable::run(App& app, const Command& command, const std::string& name, const Json& args,
                       const platform::ReplyPtr& reply) {
    // A replying handler answers by itself (or never); otherwise the plain handler's result goes
    // through answer.
    if (command.replying)
        command.replying(app, Args(name, args), reply);
    else
        answer(reply, command.handler(app, Args(name, args)));
}

std::optional<Runs> CommandTable::runs(std::string_view name) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) return std::nullopt;
    return it->second.runs;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // Names come out in sorted order, since the table is a std::map.
    for (const auto& [name, command] : m_commands) out.push_back(name);
    return out;
}

void answer(const platform::ReplyPtr& reply, Result<OrderedJson> result) {
    if (result)
        reply->resolve(std::move(result).value());
    else
        reply->reject(std::move(result).take_error().text);
}

bool CommandTable::dispatch(App& app, const std::string& name, const Json& args,
                            const platform::ReplyPtr& reply) const {
    auto it = m_commands.find(name);
    // An unknown name leaves the reply unanswered here; answering it is left to the caller.
    if (it == m_commands.end()) return false;
    const Command& command = it->second;
    if (command.runs == Runs::Call) {
        run(app, command, it->first, args, reply);
        return true;
    }
    // The task owns copies of everything it reads; the table outlives every task.
    app.tasks().spawn([&app, &command, name = it->first, args, reply] { run(app, command, name, args, reply); });
    // Returns true once the task is queued, before the handler has run.
    return true;
}

}  // namespace korvanel
