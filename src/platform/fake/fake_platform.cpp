/*
 * Runs the platform interface in memory for tests, with no desktop behind it. Each operation
 * appends a text entry, tagged with the calling thread, to a call log, and fails when a test has
 * injected an error under its name; menus, trays, autostart, keychain entries and emitted events
 * stay in memory for the test to inspect. `run` plays the main loop: it takes the calling thread
 * as the main thread, calls the setup hook, then runs posted functions one by one until an exit is
 * requested, and finally fires the exit events. Test-side helpers (`act`, the clicks, `invoke`)
 * queue work onto that loop from the test's thread and wait for it, so hooks run on the loop
 * thread as they would on the desktop. `ProbeReply` keeps the first answer to an invoked command,
 * noting whether it came on the main thread and while the command hook was still running.
 */
#include "platform/fake/fake_platform.h"

#include <fmt/format.h>
#include <png.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "platform/fake/system_info.h"
#include "platform/services.h"
#include "platform/xdg.h"
#include "support/log.h"

namespace korvanel::platform::fake {

namespace {

// Every policy other than `Regular` is logged as "accessory".
std::string policy_name(ActivationPolicy policy) {
    return policy == ActivationPolicy::Regular ? "regular" : "accessory";
}

// Gives each menu entry a short token for the call log: an item by its id, "?" for an item with no
// pointer, a fixed word for each standard entry.
std::string entry_name(const MenuEntry& entry) {
    switch (entry.kind) {
        case MenuEntry::Kind::Item: return entry.item ? entry.item->id() : "?";
        case MenuEntry::Kind::Separator: return "-";
        case MenuEntry::Kind::Undo: return "undo";
        case MenuEntry::Kind::Redo: return "redo";
        case MenuEntry::Kind::Cut: return "cut";
        case MenuEntry::Kind::Copy: return "copy";
        case MenuEntry::Kind::Paste: return "paste";
        case MenuEntry::Kind::SelectAll: return "select_all";
        case MenuEntry::Kind::Minimize: return "minimize";
    }
    // Reached only for a `Kind` value outside the listed enumerators.
    return "?";
}

// Example: an item "quit", a separator and a copy entry give "[quit,-,copy]".
std::string entries_text(const std::vector<MenuEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ",";
        out += entry_name(entries[i]);
    }
    return out + "]";
}

// How long `act` waits for the loop to run a queued function before it answers false.
constexpr auto act_limit = std::chrono::seconds(20);

}  // namespace

// --- ProbeReply -----------------------------------------------------------------------------

void ProbeReply::resolve(OrderedJson value) { record(std::move(value), std::nullopt); }

// As with `resolve`, only the first answer sticks; see `record`.
void ProbeReply::reject(std::string error) { record(std::nullopt, std::move(error)); }

// Only sets the flag that `abandoned()` reports; `record` still accepts answers afterwards.
void ProbeReply::abandon() {
    std::lock_guard lock(m_mutex);
    m_abandoned = true;
}

bool ProbeReply::abandoned() const {
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

// `is_main_thread` is read before this reply's lock is taken, so the platform's lock and the
// reply's are never held together. Every answer increases `m_answers`, but only the first is
// stored: after resolve then reject, `answers()` is 2 while `ok()` stays true and `error()` stays
// empty. `m_during_dispatch` is true when the answer came synchronously from inside the command
// hook, between `begin_dispatch` and `end_dispatch`.
void ProbeReply::record(std::optional<OrderedJson> value, std::optional<std::string> error) {
    const bool on_main = m_platform.is_main_thread();
    std::lock_guard lock(m_mutex);
    ++m_answers;
    if (m_answered) return;
    m_answered = true;
    m_during_dispatch = m_in_dispatch;
    m_on_main = on_main;
    if (value) m_value = std::move(*value);
    if (error) m_error = std::move(*error);
    m_changed.notify_all();
}

// Answers true at once if the reply is already answered, and false if `limit` passes with no
// answer.
bool ProbeReply::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_answered; });
}

bool ProbeReply::answered() const {
    std::lock_guard lock(m_mutex);
    return m_answered;
}

// True only for an answer given through `resolve`; a rejected reply or an unanswered one is false.
bool ProbeReply::ok() const {
    std::lock_guard lock(m_mutex);
    return m_answered && m_value.has_value();
}

// After a reject, or with no answer yet, this is a default-constructed `OrderedJson`.
OrderedJson ProbeReply::value() const {
    std::lock_guard lock(m_mutex);
    return m_value ? *m_value : OrderedJson();
}

std::string ProbeReply::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

bool ProbeReply::answered_on_main() const {
    std::lock_guard lock(m_mutex);
    return m_on_main;
}

bool ProbeReply::answered_during_dispatch() const {
    std::lock_guard lock(m_mutex);
    return m_during_dispatch;
}

int ProbeReply::answers() const {
    std::lock_guard lock(m_mutex);
    return m_answers;
}

// Called by `invoke` around the command hook, so that `record` can tell an answer given inside the
// hook from one given later.
void ProbeReply::begin_dispatch() {
    std::lock_guard lock(m_mutex);
    m_in_dispatch = true;
}

void ProbeReply::end_dispatch() {
    std::lock_guard lock(m_mutex);
    m_in_dispatch = false;
}

// --- menu items, tray, window --------------------------------------------------------------------

FakeMenuItem::FakeMenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
    : m_id(std::move(id)), m_accelerator(std::move(accelerator)), m_text(std::move(text)), m_enabled(enabled) {}

std::string FakeMenuItem::text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

bool FakeMenuItem::enabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void FakeMenuItem::set_text(std::string text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

void FakeMenuItem::set_enabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

std::string FakeTray::tooltip() const {
    std::lock_guard lock(m_mutex);
    return m_tooltip;
}

void FakeTray::set_tooltip(std::string text) {
    std::lock_guard lock(m_mutex);
    m_tooltip = std::move(text);
}

// Records "window.<what>" before checking for an injected failure under that same name, so failed
// requests also appear in the log and `apply` is skipped. From another thread `apply` is only
// queued: the window's state changes once the loop runs it, so a test thread reading `is_visible`
// right after `show` may still see the old value.
Status FakeWindow::request(const char* what, std::function<void()> apply) {
    const std::string op = fmt::format("window.{}", what);
    m_platform.record(op);
    if (auto error = m_platform.injected(op)) return korvanel::fail(*error);
    // Like the desktop, a request from another thread is carried to the main loop.
    if (m_platform.is_main_thread())
        apply();
    else
        m_platform.post(std::move(apply));
    return ok();
}

Status FakeWindow::show() {
    return request("show", [this] { m_visible.store(true); });
}

Status FakeWindow::hide() {
    return request("hide", [this] { m_visible.store(false); });
}

Status FakeWindow::unminimize() {
    return request("unminimize", [this] { m_minimized.store(false); });
}

// Has no state to change; only the log entry and an injected failure are observable.
Status FakeWindow::set_focus() {
    return request("set_focus", [] {});
}

// Reads the flag directly on the calling thread, without going through the loop.
Result<bool> FakeWindow::is_visible() const {
    m_platform.record("window.is_visible");
    if (auto error = m_platform.injected("window.is_visible")) return korvanel::fail(*error);
    return m_visible.load();
}

// --- keychain -------------------------------------------------------------------------------------

std::optional<std::string> FakeKeychain::failure(Op op) {
    // Counts every attempt at `op`, including those that then fail, and answers the error injected
    // for it. An injected error stays in place until `fail(op, std::nullopt)` clears it.
    std::lock_guard lock(m_mutex);
    ++m_counts[op];
    auto it = m_failures.find(op);
    if (it == m_failures.end()) return std::nullopt;
    return it->second;
}

Status FakeKeychain::open(const std::string& service, const std::string& account) {
    m_platform.record(fmt::format("keychain.open {} {}", service, account));
    if (auto error = failure(Op::Open)) return korvanel::fail(*error);
    return ok();
}

Result<std::optional<std::string>> FakeKeychain::get(const std::string& service, const std::string& account) {
    m_platform.record(fmt::format("keychain.get {} {}", service, account));
    if (auto error = failure(Op::Get)) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    // Entries are keyed by the (service, account) pair; a missing entry is an empty optional, not
    // a failure.
    auto it = m_items.find({service, account});
    if (it == m_items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Status FakeKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
    m_platform.record(fmt::format("keychain.set {} {}", service, account));
    if (auto error = failure(Op::Set)) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_items[{service, account}] = secret;
    return ok();
}

Result<bool> FakeKeychain::remove(const std::string& service, const std::string& account) {
    m_platform.record(fmt::format("keychain.remove {} {}", service, account));
    if (auto error = failure(Op::Remove)) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    // Answers whether an entry existed; removing a missing one is not an error.
    return m_items.erase({service, account}) != 0;
}

// A present error makes every later call of `op` fail with it; `std::nullopt` clears it.
void FakeKeychain::fail(Op op, std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    if (error)
        m_failures[op] = std::move(*error);
    else
        m_failures.erase(op);
}

// Test-side read: it is not recorded, not counted, and ignores injected failures.
std::optional<std::string> FakeKeychain::stored(const std::string& service, const std::string& account) const {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({service, account});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

// Seeds an entry for a test without recording it or counting an operation.
void FakeKeychain::put(const std::string& service, const std::string& account, std::string secret) {
    std::lock_guard lock(m_mutex);
    m_items[{service, account}] = std::move(secret);
}

int FakeKeychain::count(Op op) const {
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(op);
    return it == m_counts.end() ? 0 : it->second;
}

// --- FakePlatform ------------------------------------------------------------------------------

FakePlatform::FakePlatform() : FakePlatform(Options{}) {}

// Routes each line of the global log into the call log as "log <level> <target> <message>"; the
// destructor sets the observer back to null, so later log lines are not recorded here.
FakePlatform::FakePlatform(Options options) : m_options(std::move(options)), m_keychain(*this) {
    log::global().set_observer([this](log::Level level, std::string_view target, std::string_view message) {
        record(fmt::format("log {} {} {}", log::level_name(level), target, message));
    });
}

FakePlatform::~FakePlatform() { log::global().set_observer(nullptr); }

// `const` so that const observers such as `args` can log; the thread id lets `calls()` mark
// main-thread entries.
void FakePlatform::record(std::string text) const {
    std::lock_guard lock(m_mutex);
    m_log.push_back(Entry{std::move(text), std::this_thread::get_id()});
}

// An injected failure is never consumed: every later call of the same operation fails too, until
// it is overwritten.
std::optional<std::string> FakePlatform::injected(std::string_view op) const {
    std::lock_guard lock(m_mutex);
    auto it = m_failures.find(op);
    if (it == m_failures.end()) return std::nullopt;
    return it->second;
}

void FakePlatform::fail(std::string op, std::string error) {
    std::lock_guard lock(m_mutex);
    m_failures[std::move(op)] = std::move(error);
}

std::string FakePlatform::identifier() const {
    std::lock_guard lock(m_mutex);
    return m_identifier;
}

// Recorded even though it only reads the options, so a test can see whether the arguments were
// asked for.
const std::vector<std::string>& FakePlatform::args() const {
    record("args");
    return m_options.args;
}

std::string FakePlatform::cwd() const { return m_options.cwd; }

void FakePlatform::register_service(Service service) {
    record(fmt::format("register_service {}", service_name(service)));
    std::lock_guard lock(m_mutex);
    m_services.push_back(service);
}

// The identifier, product name and service list are copied under the lock, and services start
// outside it. Services start in registration order; only `Logging` does any work, and a failing
// `log_dir` or logging start ends `build` at once, so services registered after it are never
// started.
Status FakePlatform::build(const Context& context) {
    record("build");
    if (auto error = injected("build")) return korvanel::fail(*error);
    std::vector<Service> services;
    {
        std::lock_guard lock(m_mutex);
        m_identifier = context.identifier;
        m_product_name = context.product_name;
        services = m_services;
    }
    for (Service service : services) {
        record(fmt::format("start_service {}", service_name(service)));
        if (service == Service::Logging) {
            auto dir = log_dir();
            if (!dir) return korvanel::fail(dir.error());
            if (auto started = start_logging_service(*dir, context.product_name); !started) return started;
        }
    }
    return ok();
}

// The calling thread becomes the main thread: `is_main_thread` is false everywhere before this and
// true afterwards only on this thread. The hooks' menu listeners are copied so that
// `add_menu_listener` can append to them.
int FakePlatform::run(Hooks hooks) {
    {
        std::lock_guard lock(m_mutex);
        m_main = std::this_thread::get_id();
        m_main_known = true;
        m_running = true;
        m_hooks = std::move(hooks);
        m_menu_listeners = m_hooks.menu_listeners;
    }
    record("run");
    // Created before setup, so that the setup hook can already find "main" through `window()`.
    m_window = std::make_unique<FakeWindow>(*this, "main");
    record("window.create main hidden");
    record("setup");
    Status setup = m_hooks.setup ? m_hooks.setup() : ok();
    // A failed setup requests exit with code 101, so the loop below stops before running any
    // queued function and `end_loop` fires no exit events.
    if (!setup) {
        // The desktop ends the program here; a test wants to see the failure instead.
        record(fmt::format("setup failed: {}", setup.error()));
        std::lock_guard lock(m_mutex);
        m_setup_failed = true;
        m_exit_requested = true;
        m_exit_code = 101;
    } else {
        record("run_event ready");
        if (m_hooks.run_event) m_hooks.run_event(RunEvent::Ready);
    }
    {
        // Set whether or not setup succeeded; `wait_ready` tells the two apart through
        // `m_exit_requested`.
        std::lock_guard lock(m_mutex);
        m_ready = true;
        m_changed.notify_all();
    }
    // An exit request wins over queued functions, and whatever is still queued is dropped by
    // `end_loop`. Each function runs outside the lock, so it may post, record or request exit
    // without deadlock.
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_exit_requested || !m_queue.empty(); });
            if (m_exit_requested) break;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        fn();
    }
    end_loop();
    std::lock_guard lock(m_mutex);
    return m_exit_code.value_or(0);
}

// `ExitRequested` and then `Exit` are sent only when setup succeeded. After this, `post` drops
// work, `act` answers false and the waiters of `wait_exit` wake up.
void FakePlatform::end_loop() {
    bool setup_failed = false;
    {
        std::lock_guard lock(m_mutex);
        setup_failed = m_setup_failed;
    }
    if (!setup_failed && m_hooks.run_event) {
        record("run_event exit_requested");
        m_hooks.run_event(RunEvent::ExitRequested);
        record("run_event exit");
        m_hooks.run_event(RunEvent::Exit);
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_running = false;
    m_queue.clear();
    m_changed.notify_all();
}

// After the loop has ended the function is silently discarded.
void FakePlatform::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_ended) return;
    m_queue.push_back(std::move(fn));
    m_changed.notify_all();
}

// False on every thread until `run` has started.
bool FakePlatform::is_main_thread() const {
    std::lock_guard lock(m_mutex);
    return m_main_known && std::this_thread::get_id() == m_main;
}

// Only the first exit or restart request counts: `request_exit(3)` followed by `request_exit(5)`
// ends with code 3, though both calls are recorded.
void FakePlatform::request_exit(int code) {
    record(fmt::format("request_exit {}", code));
    std::lock_guard lock(m_mutex);
    if (m_exit_requested) return;
    m_exit_requested = true;
    m_exit_code = code;
    m_changed.notify_all();
}

// Ends the loop with code 0 and keeps the executable path for `restart_path`.
void FakePlatform::request_restart(const std::filesystem::path& executable) {
    record(fmt::format("request_restart {}", executable.string()));
    std::lock_guard lock(m_mutex);
    if (m_exit_requested) return;
    m_restart = executable;
    m_exit_requested = true;
    m_exit_code = 0;
    m_changed.notify_all();
}

void FakePlatform::add_menu_listener(std::function<void(const std::string& id)> listener) {
    record("add_menu_listener");
    std::lock_guard lock(m_mutex);
    m_menu_listeners.push_back(std::move(listener));
}

// The single window, labelled "main", exists only once `run` has started; before that every label
// gives null.
Window* FakePlatform::window(std::string_view label) {
    if (m_window && m_window->label() == label) return m_window.get();
    return nullptr;
}

// An injected failure leaves the policy unchanged; from another thread the change waits for the
// loop to run it.
Status FakePlatform::set_activation_policy(ActivationPolicy policy) {
    record(fmt::format("set_activation_policy {}", policy_name(policy)));
    if (auto error = injected("set_activation_policy")) return korvanel::fail(*error);
    auto apply = [this, policy] {
        std::lock_guard lock(m_mutex);
        m_policy = policy;
    };
    if (is_main_thread())
        apply();
    else
        post(apply);
    return ok();
}

// Two injection keys apply: "new_menu_item" fails every item, "new_menu_item:<id>" only that id.
// An item "status" with text "Idle", disabled and with no accelerator, is logged as `new_menu_item
// status "Idle" disabled`.
Result<MenuItemPtr> FakePlatform::new_menu_item(std::string id, std::string text, bool enabled,
                                                std::optional<std::string> accelerator) {
    record(fmt::format("new_menu_item {} \"{}\" {}{}", id, text, enabled ? "enabled" : "disabled",
                       accelerator ? " " + *accelerator : std::string()));
    if (auto error = injected("new_menu_item")) return korvanel::fail(*error);
    if (auto error = injected("new_menu_item:" + id)) return korvanel::fail(*error);
    return MenuItemPtr(
        std::make_shared<FakeMenuItem>(std::move(id), std::move(text), enabled, std::move(accelerator)));
}

// Each submenu adds " <title>[entries]" to the logged line, e.g. " File[quit,-,copy]". The line is
// recorded even when the call then fails, and the stored menu is replaced only on success.
Status FakePlatform::set_app_menu(std::vector<Submenu> menu) {
    std::string text = "set_app_menu";
    for (const Submenu& submenu : menu) text += fmt::format(" {}{}", submenu.title, entries_text(submenu.entries));
    record(text);
    if (auto error = injected("set_app_menu")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_app_menu = std::move(menu);
    return ok();
}

// Uses libpng's simplified API. An injected failure is checked before the bytes are looked at. The
// log entry comes after decoding, so it reports the size read: a 16×16 image is logged as
// "decode_png 16x16".
Result<Image> FakePlatform::decode_png(const std::vector<std::uint8_t>& bytes) {
    if (auto error = injected("decode_png")) {
        record("decode_png failed");
        return korvanel::fail(*error);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::string message = image.message;
        record("decode_png failed");
        return korvanel::fail(message);
    }
    // RGBA output with a row stride of 0 (packed rows) means `PNG_IMAGE_SIZE` is width × height ×
    // 4 bytes, e.g. 1024 bytes for 16×16.
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        record("decode_png failed");
        return korvanel::fail(message);
    }
    record(fmt::format("decode_png {}x{}", out.width, out.height));
    return out;
}

// Tray ids must be unique: a second tray with an existing id fails with "tray <id> exists", and no
// tray is added.
Result<TrayPtr> FakePlatform::create_tray(TraySpec spec) {
    record(fmt::format("create_tray {} \"{}\" {}{} {}x{}", spec.id, spec.tooltip,
                       spec.icon_is_template ? "template " : "", entries_text(spec.menu), spec.icon.width,
                       spec.icon.height));
    if (auto error = injected("create_tray")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    for (const auto& tray : m_trays)
        if (tray->id() == spec.id) return korvanel::fail(fmt::format("tray {} exists", spec.id));
    auto tray = std::make_shared<FakeTray>(std::move(spec));
    m_trays.push_back(tray);
    return TrayPtr(tray);
}

// Null for an id that no tray has.
TrayPtr FakePlatform::tray(std::string_view id) { return fake_tray(id); }

std::shared_ptr<FakeTray> FakePlatform::fake_tray(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& tray : m_trays)
        if (tray->id() == id) return tray;
    return nullptr;
}

// The payload is logged in compact form; only successful emits are kept in `m_emitted`, in call
// order.
Status FakePlatform::emit(const std::string& event, OrderedJson payload) {
    record(fmt::format("emit {} {}", event, dump_compact(payload)));
    if (auto error = injected("emit")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_emitted.emplace_back(event, std::move(payload));
    return ok();
}

Status FakePlatform::open_path(const std::filesystem::path& path) {
    record(fmt::format("open_path {}", path.string()));
    if (auto error = injected("open_path")) return korvanel::fail(*error);
    return ok();
}

Status FakePlatform::open_url(const std::string& url) {
    record(fmt::format("open_url {}", url));
    if (auto error = injected("open_url")) return korvanel::fail(*error);
    return ok();
}

Status FakePlatform::reveal(const std::filesystem::path& path) {
    record(fmt::format("reveal {}", path.string()));
    if (auto error = injected("reveal")) return korvanel::fail(*error);
    return ok();
}

// Only records the paths, e.g. "trash /a /b"; no file is touched.
Status FakePlatform::trash(const std::vector<std::filesystem::path>& paths) {
    std::string text = "trash";
    // One piece at a time: `" " + path.string()` trips GCC 12's -Wrestrict false positive
    // for a one-character literal in front of a std::string (GCC bug 105329).
    for (const auto& path : paths) {
        text += ' ';
        text += path.string();
    }
    record(text);
    if (auto error = injected("trash")) return korvanel::fail(*error);
    return ok();
}

// The three autostart operations share one injection key, "autostart".
Result<bool> FakePlatform::autostart_is_enabled() {
    record("autostart_is_enabled");
    if (auto error = injected("autostart")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    return m_autostart;
}

Status FakePlatform::autostart_enable() {
    record("autostart_enable");
    if (auto error = injected("autostart")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_autostart = true;
    return ok();
}

Status FakePlatform::autostart_disable() {
    record("autostart_disable");
    if (auto error = injected("autostart")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_autostart = false;
    return ok();
}

Result<std::filesystem::path> FakePlatform::documents_dir() { return fake::documents_dir(); }

std::string FakePlatform::os_version() { return fake::os_version(); }

// The picker answers at once, through the same callback the desktop calls later; the
// test decides the choice beforehand ("pick_folder" failures as with other operations).
void FakePlatform::pick_folder(std::optional<std::filesystem::path> start, std::function<void(FolderChoice)> done) {
    // `done` is called before `pick_folder` returns, with the choice last given to
    // `set_folder_choice`.
    record(fmt::format("pick_folder {}", start ? start->string() : "-"));
    if (auto error = injected("pick_folder")) return done(korvanel::fail(*error));
    std::optional<std::filesystem::path> choice;
    {
        std::lock_guard lock(m_mutex);
        choice = m_folder_choice;
    }
    done(FolderChoice(std::move(choice)));
}

Status FakePlatform::start_window_drag() {
    record("window.start_drag");
    if (auto error = injected("start_window_drag")) return korvanel::fail(*error);
    return ok();
}

// Only flips a flag, which `maximized()` reports.
Status FakePlatform::toggle_maximize() {
    record("window.toggle_maximize");
    if (auto error = injected("toggle_maximize")) return korvanel::fail(*error);
    std::lock_guard lock(m_mutex);
    m_maximized = !m_maximized;
    return ok();
}

void FakePlatform::set_folder_choice(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(m_mutex);
    m_folder_choice = std::move(folder);
}

bool FakePlatform::maximized() const {
    std::lock_guard lock(m_mutex);
    return m_maximized;
}

// The four directories are derived from the identifier stored by `build`; only `data_dir` is
// recorded in the log.
Result<std::filesystem::path> FakePlatform::data_dir() {
    record("data_dir");
    if (auto error = injected("data_dir")) return korvanel::fail(*error);
    return xdg::app_dir(xdg::Kind::Data, identifier());
}

Result<std::filesystem::path> FakePlatform::config_dir() {
    if (auto error = injected("config_dir")) return korvanel::fail(*error);
    return xdg::app_dir(xdg::Kind::Config, identifier());
}

Result<std::filesystem::path> FakePlatform::log_dir() {
    if (auto error = injected("log_dir")) return korvanel::fail(*error);
    return xdg::app_dir(xdg::Kind::State, identifier());
}

Result<std::filesystem::path> FakePlatform::cache_dir() {
    if (auto error = injected("cache_dir")) return korvanel::fail(*error);
    return xdg::app_dir(xdg::Kind::Cache, identifier());
}

// The `install_dir` option wins. Otherwise this is the directory of the running executable, read
// from `/proc/self/exe`, or "/" when that link cannot be read.
std::filesystem::path FakePlatform::install_dir() {
    record("install_dir");
    if (!m_options.install_dir.empty()) return m_options.install_dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/") : exe.parent_path();
}

// --- acting as the user --------------------------------------------------------------------------

bool FakePlatform::act(const std::string& what, std::function<void()> fn) {
    // Recorded first, so the log shows the attempt even when the loop has already ended.
    record(what);
    // On the main thread the function runs inline, since waiting here for the loop would block the
    // loop itself.
    if (is_main_thread()) {
        fn();
        return true;
    }
    // Shared, so that a queued wrapper that runs after `act` has timed out still has a flag to
    // write.
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return false;
        m_queue.push_back([this, done, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(m_mutex);
            *done = true;
            m_changed.notify_all();
        });
        m_changed.notify_all();
    }
    std::unique_lock lock(m_mutex);
    // Waits until the wrapper has run, the loop has ended or `act_limit` passes. Once an exit is
    // requested the queued function never runs, so this wait lasts until `end_loop` sets
    // `m_ended`, and `act` then answers false.
    m_changed.wait_for(lock, act_limit, [&] { return *done || m_ended; });
    return *done;
}

bool FakePlatform::on_main(std::function<void()> fn) { return act("test: on_main", std::move(fn)); }

// Listeners are copied under the lock and called without it, so a listener may add another
// listener without deadlock; a listener added this way does not see the current click.
void FakePlatform::deliver_menu_click(const std::string& id) {
    std::vector<std::function<void(const std::string&)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        listeners = m_menu_listeners;
    }
    for (const auto& listener : listeners) listener(id);
}

// The app menu and the tray share the same listeners; only the logged text differs.
bool FakePlatform::click_app_menu(const std::string& id) {
    return act("user: click app_menu " + id, [this, id] { deliver_menu_click(id); });
}

bool FakePlatform::click_tray(const std::string& id) {
    return act("user: click tray " + id, [this, id] { deliver_menu_click(id); });
}

// With no window-event hook, only the log entry remains.
bool FakePlatform::close_window() {
    return act("user: close window", [this] {
        if (m_hooks.window_event && m_window) m_hooks.window_event(*m_window, WindowEvent::CloseRequested);
    });
}

bool FakePlatform::focus_window() {
    return act("user: focus window", [this] {
        if (m_hooks.window_event && m_window) m_hooks.window_event(*m_window, WindowEvent::FocusGained);
    });
}

bool FakePlatform::blur_window() {
    return act("user: blur window", [this] {
        if (m_hooks.window_event && m_window) m_hooks.window_event(*m_window, WindowEvent::FocusLost);
    });
}

// Logged with its arguments, e.g. "system: second launch --show".
bool FakePlatform::second_launch(std::vector<std::string> args, std::string cwd) {
    std::string text = "system: second launch";
    for (const auto& arg : args) text += " " + arg;
    return act(text, [this, args = std::move(args), cwd = std::move(cwd)] {
        if (m_hooks.second_launch) m_hooks.second_launch(args, cwd);
    });
}

bool FakePlatform::reopen() {
    return act("system: reopen", [this] {
        record("run_event reopen");
        if (m_hooks.run_event) m_hooks.run_event(RunEvent::Reopen);
    });
}

// Returns at once; the command runs later on the loop thread. When there is no command hook, or
// the hook answers false, the probe is rejected with `command_not_found_text`. If the loop has
// already ended, `post` drops the work and the probe is never answered, so `wait` runs to its
// limit.
ProbePtr FakePlatform::invoke(std::string command, Json args) {
    auto probe = std::make_shared<ProbeReply>(*this);
    post([this, probe, command = std::move(command), args = std::move(args)] {
        probe->begin_dispatch();
        const bool handled = m_hooks.command && m_hooks.command(command, args, probe);
        probe->end_dispatch();
        if (!handled) probe->reject(command_not_found_text(command));
    });
    return probe;
}

// --- observing ----------------------------------------------------------------------------------

bool FakePlatform::wait_ready(std::chrono::milliseconds limit) {
    // True only when setup has finished, succeeded, and no exit has been requested; false when
    // `limit` passes first.
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_ready || m_ended; });
    return m_ready && !m_ended && !m_exit_requested;
}

std::optional<int> FakePlatform::wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Empty when the loop has not ended within `limit`; 0 when the loop ended without an exit
    // code.
    if (!m_changed.wait_for(lock, limit, [&] { return m_ended; })) return std::nullopt;
    return m_exit_code.value_or(0);
}

// An entry counts as main-thread only when its thread is the one running `run`; every entry made
// before `run` started is marked false.
std::vector<Call> FakePlatform::calls() const {
    std::lock_guard lock(m_mutex);
    std::vector<Call> out;
    out.reserve(m_log.size());
    for (const Entry& entry : m_log) out.push_back(Call{entry.text, m_main_known && entry.thread == m_main});
    return out;
}

std::vector<std::string> FakePlatform::call_texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_log.size());
    for (const Entry& entry : m_log) out.push_back(entry.text);
    return out;
}

// Keeps the log's order and takes each entry at most once, even when several prefixes match it.
std::vector<std::string> FakePlatform::calls_starting(std::initializer_list<std::string_view> prefixes) const {
    std::vector<std::string> out;
    for (std::string& text : call_texts()) {
        for (std::string_view prefix : prefixes) {
            if (std::string_view(text).starts_with(prefix)) {
                out.push_back(std::move(text));
                break;
            }
        }
    }
    return out;
}

// Clears only the call log; the menus, emitted events and other state stay as they are.
void FakePlatform::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

std::vector<Service> FakePlatform::services() const {
    std::lock_guard lock(m_mutex);
    return m_services;
}

std::optional<ActivationPolicy> FakePlatform::activation_policy() const {
    std::lock_guard lock(m_mutex);
    return m_policy;
}

std::vector<Submenu> FakePlatform::app_menu() const {
    std::lock_guard lock(m_mutex);
    return m_app_menu;
}

FakeWindow* FakePlatform::main_window() { return m_window.get(); }

std::vector<std::pair<std::string, OrderedJson>> FakePlatform::emitted() const {
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

// Empty while the loop is still running.
std::optional<int> FakePlatform::exit_code() const {
    std::lock_guard lock(m_mutex);
    if (!m_ended) return std::nullopt;
    return m_exit_code.value_or(0);
}

std::optional<std::filesystem::path> FakePlatform::restart_path() const {
    std::lock_guard lock(m_mutex);
    return m_restart;
}

// True from the start of `run` until `end_loop` has finished.
bool FakePlatform::running() const {
    std::lock_guard lock(m_mutex);
    return m_running && !m_ended;
}

}  // namespace korvanel::platform::fake
