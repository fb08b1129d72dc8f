#pragma once

// The services of the shell itself that the page calls over the command channel, under
// names that begin with "shell:". The desktop bridge first asks `authorize_call`
// (access.h) whether a call may go on at all, then hands every "shell:" name to `handle`
// and every other name to the program's command dispatcher.
//
// Argument and answer shapes (keys as sent by the page):
//   shell:http_fetch            {method, url, headers: [[name, value]…] | null, body: text | null}
//                               → {status, statusText, url, headers: [[name, value]…], body}
//   shell:documents_dir         {} → text
//   shell:path_join             {parts: [text…]} → text
//   shell:hostname              {} → text | null
//   shell:os_version            {} → text
//   shell:pick_folder           {defaultPath: text | null} → text | null (closed without a choice)
//   shell:app_version           {} → text
//   shell:autostart_is_enabled  {} → boolean
//   shell:autostart_enable      {} → null
//   shell:autostart_disable     {} → null
//   shell:exit                  {code: integer} → null (the process ends)
//   shell:start_dragging        {} → null
//   shell:toggle_maximize       {} → null
// Events of files dragged over the window (payload {paths: [absolute path…]}):
//   "shell:drag-enter", "shell:drag-over", "shell:file-drop", "shell:drag-leave".

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"
#include "platform/platform.h"
#include "shell/access.h"
#include "shell/http_fetch.h"
#include "support/json.h"

namespace korvanel::shell {

inline constexpr std::string_view drag_enter_event = "shell:drag-enter";
inline constexpr std::string_view drag_over_event = "shell:drag-over";
inline constexpr std::string_view file_drop_event = "shell:file-drop";
inline constexpr std::string_view drag_leave_event = "shell:drag-leave";

// The payload of the four drag events.
OrderedJson drag_payload(const std::vector<std::string>& paths);

struct Options {
    FetchLimits fetch;
};

// A service answers through its reply, at once or later (the folder picker answers when
// the user has chosen).
using ServiceHandler = std::function<void(App&, const Args&, const platform::ReplyPtr&)>;

class ShellTable {
public:
    void add(std::string name, Runs runs, ServiceHandler handler);
    bool contains(std::string_view name) const { return m_services.find(name) != m_services.end(); }
    std::optional<Runs> runs(std::string_view name) const;
    std::vector<std::string> names() const;

    // Runs a registered service: a call service before returning, a task service on the
    // task pool. Answers nothing and returns false for a name that is not registered.
    bool dispatch(App& app, const std::string& name, const Json& args, const platform::ReplyPtr& reply) const;

private:
    struct Service {
        Runs runs;
        ServiceHandler handler;
    };
    std::map<std::string, Service, std::less<>> m_services;
};

// Adds every granted service to the table.
void register_services(ShellTable& table, Options options = {});

// Answers one call whose name begins with "shell:": a granted service runs, any other
// name is refused with the access-list text. Returns false without answering for a name
// that is not a shell service, so that the caller can hand it to the dispatcher.
bool handle(App& app, const ShellTable& table, const std::string& name, const Json& args,
            const platform::ReplyPtr& reply);

}  // namespace korvanel::shell
