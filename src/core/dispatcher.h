#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "support/json.h"
#include "support/result.h"

namespace korvanel {

// The platform's own answers to calls that never reach a handler.
std::string command_not_found_text(std::string_view command);
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_managed_text(std::string_view command, std::string_view parameter);
// "invalid type: …, expected …", in the JSON reader's words for the value found.
std::string invalid_type_text(const Json& value, std::string_view expected);

// Reads one call's arguments. Each reader fails with the platform's invalid-argument
// text naming the key and the command; handlers read in table order and stop at the
// first failure, so nothing runs on a malformed call.
class Args {
public:
    Args(std::string_view command, const Json& args) : m_command(command), m_args(args) {}

    std::string_view command() const { return m_command; }
    Result<std::string> text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // Missing and null both mean "no text".
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // The raw value, present or a missing-key failure (for records such as move plans).
    Result<Json> value(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    // A registered state object, or the state-not-registered failure naming `parameter`.
    template <class T>
    Result<std::shared_ptr<T>> state(App& app, std::string_view parameter) const {
        auto object = app.state<T>();
        if (!object) return fail(state_not_managed_text(m_command, parameter));
        return object;
    }

private:
    std::string_view m_command;
    const Json& m_args;
};

using Handler = std::function<Result<OrderedJson>(App&, const Args&)>;
// A handler that answers through the reply itself, or leaves the call unanswered: a
// command whose success restarts the program must not send a late answer.
using ReplyingHandler = std::function<void(App&, const Args&, const platform::ReplyPtr&)>;

enum class Runs { Call, Task };

// The page's command table: every name the page may call, how it runs and its handler.
// Modules add their commands through their own register functions.
class CommandTable {
public:
    void add(std::string name, Runs runs, Handler handler);
    void add_replying(std::string name, Runs runs, ReplyingHandler handler);
    bool contains(std::string_view name) const { return m_commands.count(std::string(name)) != 0; }
    std::optional<Runs> runs(std::string_view name) const;
    std::vector<std::string> names() const;

    // Routes one call. Answers a call command before returning and a task command from
    // the task pool; answers nothing and returns false for an unknown name (exact,
    // byte-for-byte match only).
    bool dispatch(App& app, const std::string& name, const Json& args, const platform::ReplyPtr& reply) const;

private:
    struct Command {
        Runs runs;
        Handler handler;
        ReplyingHandler replying;  // instead of `handler` when set
    };
    static void run(App& app, const Command& command, const std::string& name, const Json& args,
                    const platform::ReplyPtr& reply);
    std::map<std::string, Command, std::less<>> m_commands;
};

// Answers the reply with a handler's result: value, or its failure text unchanged.
void answer(const platform::ReplyPtr& reply, Result<OrderedJson> result);

}  // namespace korvanel
