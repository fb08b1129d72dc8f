/*
 * Registers the shell services that the page calls by name and runs them. `register_services`
 * fills a `ShellTable`, which maps each name to a run mode and a handler. `handle` checks the name
 * and its grant and then calls `ShellTable::dispatch`, which runs a call service at once and
 * spawns a task for a task service. Most handlers are built with `now`, which wraps a function
 * returning a JSON result and passes that result to the reply. The fetch service reads its
 * arguments into a `FetchRequest`, sends it through one shared `Fetcher` and turns the answer back
 * into JSON.
 */
#include <limits>
#include <memory>

#include "shell/autostart.h"
#include "shell/shell.h"
#include "shell/system_info.h"
#include "support/log.h"

namespace korvanel::shell {

OrderedJson drag_payload(const std::vector<std::string>& paths) {
    OrderedJson out = OrderedJson::object();
    out["paths"] = paths;
    return out;
}

void ShellTable::add(std::string name, Runs runs, ServiceHandler handler) {
    // A second `add` with the same name replaces the earlier service.
    m_services[std::move(name)] = Service{runs, std::move(handler)};
}

std::optional<Runs> ShellTable::runs(std::string_view name) const {
    auto it = m_services.find(name);
    if (it == m_services.end()) return std::nullopt;
    return it->second.runs;
}

// Names come back in sorted order, because `m_services` is a `std::map`.
std::vector<std::string> ShellTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, service] : m_services) out.push_back(name);
    return out;
}

bool ShellTable::dispatch(App& app, const std::string& name, const Json& args,
                          const platform::ReplyPtr& reply) const {
    auto it = m_services.find(name);
    if (it == m_services.end()) return false;
    const Service& service = it->second;
    // A call service answers, or starts answering, before `dispatch` returns.
    if (service.runs == Runs::Call) {
        service.handler(app, Args(it->first, args), reply);
        return true;
    }
    // The task owns copies of everything it reads, the handler included, so that it does
    // not depend on the table outliving it.
    app.tasks().spawn([&app, handler = service.handler, name = it->first, args, reply] {
        handler(app, Args(name, args), reply);
    });
    return true;
}

bool handle(App& app, const ShellTable& table, const std::string& name, const Json& args,
            const platform::ReplyPtr& reply) {
    // Returns false for a name that is not a shell service, without answering, so that the caller
    // can hand the name on to the dispatcher.
    if (!is_service_name(name)) return false;
    // A name that is not granted never reaches the table. A granted name that was never registered
    // is refused the same way.
    if (!is_granted_service(name) || !table.dispatch(app, name, args, reply)) {
        // The page itself never makes such a call. The name is quoted so that whatever it
        // holds stays on one log line.
        log::warn(log::target::lib, "shell: refused service {}", dump_compact(Json(name)));
        // Every refusal is answered, so the page never waits for a reply that does not come.
        reply->reject(acl_refusal_text(name));
    }
    return true;
}

namespace {

// Adapts a service that answers at once.
ServiceHandler now(std::function<Result<OrderedJson>(App&, const Args&)> fn) {
    // The wrapped function owns the work, and this closure only passes its result or error to the
    // reply.
    return [fn = std::move(fn)](App& app, const Args& args, const platform::ReplyPtr& reply) {
        answer(reply, fn(app, args));
    };
}

// Turns a plain success into a JSON null answer and passes an error through unchanged.
Result<OrderedJson> done(Status status) {
    if (!status) return std::move(status).take_error();
    return OrderedJson(nullptr);
}

Result<HeaderList> read_headers(const Args& args) {
    const Json* value = nullptr;
    auto raw = args.value("headers");
    if (raw) value = &*raw;
    HeaderList out;
    // A missing or null `headers` value means no headers, not an error.
    if (!value || value->is_null()) return out;
    if (!value->is_array()) return args.invalid("headers", "expected a sequence of [name, value] pairs");
    for (const Json& pair : *value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return args.invalid("headers", "expected a sequence of [name, value] pairs");
        std::string name = pair[0].get<std::string>();
        std::string text = pair[1].get<std::string>();
        // Checked here so the error names the `headers` argument; `Fetcher::fetch` checks the
        // headers again.
        if (auto s = check_header(name, text); !s) return args.invalid("headers", s.error());
        out.emplace_back(std::move(name), std::move(text));
    }
    return out;
}

Result<FetchRequest> read_fetch_request(const Args& args) {
    FetchRequest request;
    auto method = args.text("method");
    if (!method) return std::move(method).take_error();
    // The method is checked here for the same reason; the URL is left to the scope check in
    // `fetch`.
    if (auto s = check_method(*method); !s) return args.invalid("method", s.error());
    request.method = std::move(*method);
    auto url = args.text("url");
    if (!url) return std::move(url).take_error();
    request.url = std::move(*url);
    auto headers = read_headers(args);
    if (!headers) return std::move(headers).take_error();
    request.headers = std::move(*headers);
    auto body = args.optional_text("body");
    if (!body) return std::move(body).take_error();
    request.body = std::move(*body);
    return request;
}

OrderedJson header_json(const HeaderList& headers) {
    OrderedJson out = OrderedJson::array();
    // Each header becomes a two-element array, in the order received, so repeated names survive.
    for (const auto& [name, value] : headers) out.push_back(OrderedJson::array({name, value}));
    return out;
}

// Maps the page's arguments to a request and the answer to the shape that the page expects.
Result<OrderedJson> http_fetch(const Fetcher& fetcher, const Args& args) {
    auto request = read_fetch_request(args);
    if (!request) return std::move(request).take_error();
    auto response = fetcher.fetch(std::move(*request));
    if (!response) return std::move(response).take_error();
    OrderedJson out = OrderedJson::object();
    out["status"] = response->status;
    out["statusText"] = response->status_text;
    out["url"] = response->url;
    out["headers"] = header_json(response->headers);
    out["body"] = std::move(response->body);
    return out;
}

// Accepts only an integer that fits in `int`. For example, -1 passes, while 3000000000 and 1.5 are
// refused.
Result<int> read_exit_code(const Args& args) {
    auto value = args.value("code");
    if (!value) return std::move(value).take_error();
    if (value->is_number_integer()) {
        auto code = value->get<std::int64_t>();
        if (code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max())
            return static_cast<int>(code);
    } else if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<int>::max()) {
        return static_cast<int>(value->get<std::uint64_t>());
    }
    return args.invalid("code", "expected an integer exit code");
}

void pick_folder(App& app, const Args& args, const platform::ReplyPtr& reply) {
    auto start = args.optional_text("defaultPath");
    if (!start) return reply->reject(start.error());
    // The page only suggests where the picker opens; a path that is not absolute is no
    // place to start from and leaves the picker at its own default.
    std::optional<std::filesystem::path> from;
    // `from` is set only when a path was given and it is absolute.
    if (*start && std::filesystem::path(**start).is_absolute()) from = std::filesystem::path(**start);
    // `reply` is captured by value, so it lives until the user closes the picker.
    app.platform().pick_folder(from, [reply](platform::Platform::FolderChoice choice) {
        // A platform error rejects, and closing without a choice resolves to null.
        if (!choice) return reply->reject(choice.error());
        if (!*choice) return reply->resolve(nullptr);
        reply->resolve((*choice)->string());
    });
}

}  // namespace

void register_services(ShellTable& table, Options options) {
    // One fetcher, shared by every call, keeps its caches between requests; the handler's closure
    // keeps it alive.
    auto fetcher = std::make_shared<Fetcher>(options.fetch);
    // The exchange blocks for as long as the server takes, up to the overall time-out.
    table.add("shell:http_fetch", Runs::Task,
              now([fetcher](App&, const Args& args) { return http_fetch(*fetcher, args); }));
    table.add("shell:documents_dir", Runs::Call, now([](App& app, const Args&) -> Result<OrderedJson> {
                  auto dir = app.platform().documents_dir();
                  if (!dir) return std::move(dir).take_error();
                  return OrderedJson(dir->string());
              }));
    table.add("shell:path_join", Runs::Call, now([](App&, const Args& args) -> Result<OrderedJson> {
                  auto parts = args.texts("parts");
                  if (!parts) return std::move(parts).take_error();
                  return OrderedJson(path_join(*parts));
              }));
    table.add("shell:hostname", Runs::Call, now([](App&, const Args&) -> Result<OrderedJson> {
                  auto name = hostname();
                  return name ? OrderedJson(*name) : OrderedJson(nullptr);
              }));
    table.add("shell:os_version", Runs::Call, now([](App& app, const Args&) -> Result<OrderedJson> {
                  return OrderedJson(app.platform().os_version());
              }));
    table.add("shell:app_version", Runs::Call, now([](App& app, const Args&) -> Result<OrderedJson> {
                  return OrderedJson(app.context().version.to_string());
              }));
    table.add("shell:pick_folder", Runs::Call, pick_folder);
    table.add("shell:autostart_is_enabled", Runs::Call, now([](App& app, const Args&) -> Result<OrderedJson> {
                  auto enabled = app.platform().autostart_is_enabled();
                  if (!enabled) return std::move(enabled).take_error();
                  return OrderedJson(*enabled);
              }));
    table.add("shell:autostart_enable", Runs::Call,
              now([](App& app, const Args&) { return done(app.platform().autostart_enable()); }));
    table.add("shell:autostart_disable", Runs::Call,
              now([](App& app, const Args&) { return done(app.platform().autostart_disable()); }));
    table.add("shell:exit", Runs::Call, now([](App& app, const Args& args) -> Result<OrderedJson> {
                  auto code = read_exit_code(args);
                  if (!code) return std::move(code).take_error();
                  log::info(log::target::lib, "shell: exit requested by the page with code {}", *code);
                  // The run-event path stops the engine on the way out.
                  app.platform().request_exit(*code);
                  return OrderedJson(nullptr);
              }));
    table.add("shell:start_dragging", Runs::Call,
              now([](App& app, const Args&) { return done(app.platform().start_window_drag()); }));
    table.add("shell:toggle_maximize", Runs::Call,
              now([](App& app, const Args&) { return done(app.platform().toggle_maximize()); }));
}

}  // namespace korvanel::shell
