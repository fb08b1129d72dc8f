#include "window/window.h"

#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "autoupdate/autoupdate.h"
#include "core/dispatcher.h"
#include "support/json.h"
#include "support/log.h"
#include "support/small_file.h"
#include "support/utf8.h"

namespace korvanel::window {

namespace {

// A marker is some thirty bytes; anything much larger is no marker of ours.
constexpr std::size_t marker_read_limit = 64 * 1024;

// Seconds since 1970, or nothing when the clock reads earlier.
std::optional<std::uint64_t> unix_seconds(Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    if (since < 0) return std::nullopt;
    return static_cast<std::uint64_t>(since);
}

// The mode a fresh, well-formed marker gives, or nothing.
std::optional<LaunchMode> mode_from_marker(const std::string& text, Clock& clock) {
    auto now = unix_seconds(clock);
    if (!now) return std::nullopt;
    Json marker = Json::parse(text, nullptr, false);
    if (marker.is_discarded() || !marker.is_object()) return std::nullopt;
    auto at = marker.find("at");
    // Only a whole, non-negative number counts; 1.7e9 or "1700000000" does not.
    if (at == marker.end() || !at->is_number_unsigned()) return std::nullopt;
    const auto written = at->get<std::uint64_t>();
    const std::uint64_t age = written > *now ? 0 : *now - written;
    if (age > static_cast<std::uint64_t>(marker_max_age.count())) return std::nullopt;
    auto visible = marker.find("visible");
    if (visible == marker.end() || !visible->is_boolean()) return std::nullopt;
    return LaunchMode::after_update(visible->get<bool>());
}

bool main_window_visible(App& app) {
    platform::Window* window = app.main_window();
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
}

void show_fallback(App& app) {
    app.clock().sleep_for(show_fallback_delay);
    auto state = app.state<WindowState>();
    if (!state || state->ready.exchange(true)) return;
    log::warn(log::target::window, "window: webview not ready after {}s; showing anyway",
              show_fallback_delay.count());
    show_main(app);
}

}  // namespace

std::string LaunchMode::to_string() const {
    switch (kind) {
        case Kind::Manual: return "Manual";
        case Kind::Autostart: return "Autostart";
        case Kind::AfterUpdate: return fmt::format("AfterUpdate {{ visible: {} }}", visible);
    }
    return "Manual";
}

void WindowState::touch() {
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    m_last_activity = now;
}

std::optional<Clock::SteadyPoint> WindowState::last_activity() const {
    std::lock_guard lock(m_mutex);
    return m_last_activity;
}

LaunchMode launch_mode_from_args(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                 Clock& clock) {
    const std::filesystem::path marker = data_dir / relaunch_marker_name;
    // A file that cannot be read as UTF-8 text is not ours to remove.
    if (auto text = read_small_file(marker, marker_read_limit); text && utf8_valid(*text)) {
        std::error_code ec;
        std::filesystem::remove(marker, ec);
        if (auto mode = mode_from_marker(*text, clock)) return *mode;
    }
    for (const std::string& arg : args)
        if (arg == minimized_arg) return LaunchMode::autostart();
    return LaunchMode::manual();
}

std::string relaunch_marker_text(bool visible, std::int64_t at) {
    return fmt::format(R"({{"visible":{},"at":{}}})", visible, at);
}

void write_relaunch_marker(App& app) {
    auto data = app.platform().data_dir();
    if (!data) return;
    const bool visible = main_window_visible(app);
    const std::uint64_t at = unix_seconds(app.clock()).value_or(0);
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    std::ofstream out(*data / relaunch_marker_name, std::ios::binary | std::ios::trunc);
    out << relaunch_marker_text(visible, static_cast<std::int64_t>(at));
}

void clear_relaunch_marker(App& app) {
    auto data = app.platform().data_dir();
    if (!data) return;
    std::error_code ec;
    std::filesystem::remove(*data / relaunch_marker_name, ec);
}

void show_main(App& app) {
    auto state = app.state<WindowState>();
    if (!state) return;
    if (!state->ready.load()) {
        // Every early request arms its own fallback; the swap on `ready` lets one act.
        state->show_requested.exchange(true);
        app.tasks().spawn([&app] { show_fallback(app); });
        return;
    }
    platform::Platform& platform = app.platform();
    (void)platform.set_activation_policy(platform::ActivationPolicy::Regular);
    if (platform::Window* window = app.main_window()) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    }
    state->touch();
    (void)platform.emit(visibility_event, true);
}

void hide_main(App& app) {
    platform::Platform& platform = app.platform();
    if (platform::Window* window = app.main_window()) (void)window->hide();
    (void)platform.set_activation_policy(platform::ActivationPolicy::Accessory);
    (void)platform.emit(visibility_event, false);
    // An update that waited for the window to be free can go in now.
    app.tasks().spawn([&app] { (void)autoupdate::install_pending(app); });
}

void ui_ready(App& app) {
    auto state = app.state<WindowState>();
    if (!state) return;
    if (state->ready.exchange(true)) return;
    const LaunchMode& launch = state->launch;
    const bool show = launch.kind == LaunchMode::Kind::Manual ||
                      (launch.kind == LaunchMode::Kind::AfterUpdate && launch.visible) ||
                      state->show_requested.load();
    if (show)
        show_main(app);
    else
        (void)app.platform().set_activation_policy(platform::ActivationPolicy::Accessory);
}

std::string_view first_code_points(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_next(text, pos).length) {
        if (count == max) return text.substr(0, pos);
        ++count;
    }
    return text;
}

void ui_log(const std::string& level, const std::string& message) {
    const std::string_view kept = first_code_points(message, ui_log_max_chars);
    log::Level chosen = log::Level::Info;
    if (level == "warn")
        chosen = log::Level::Warn;
    else if (level == "error")
        chosen = log::Level::Error;
    log::write(chosen, log::target::window, "webview: {}", kept);
}

bool window_visible(App& app) { return main_window_visible(app); }

bool ui_busy(App& app) {
    auto state = app.state<WindowState>();
    if (!state) return false;
    if (state->busy.load()) return true;
    const bool visible = main_window_visible(app);
    const auto now = app.clock().steady_now();
    auto last = state->last_activity();
    const bool recent =
        last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) < busy_window;
    return visible && recent;
}

void register_commands(CommandTable& table) {
    table.add("ui_log", Runs::Call, [](App&, const Args& args) -> Result<OrderedJson> {
        auto level = args.text("level");
        if (!level) return std::move(level).take_error();
        auto message = args.text("message");
        if (!message) return std::move(message).take_error();
        ui_log(*level, *message);
        return OrderedJson();
    });
    table.add("ui_ready", Runs::Call, [](App& app, const Args&) -> Result<OrderedJson> {
        ui_ready(app);
        return OrderedJson();
    });
    table.add("window_visible", Runs::Call,
              [](App& app, const Args&) -> Result<OrderedJson> { return OrderedJson(window_visible(app)); });
    table.add("set_ui_busy", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto busy = args.flag("busy");
        if (!busy) return std::move(busy).take_error();
        if (auto state = app.state<WindowState>()) state->busy.store(*busy);
        return OrderedJson();
    });
    table.add("ui_activity", Runs::Call, [](App& app, const Args&) -> Result<OrderedJson> {
        if (auto state = app.state<WindowState>()) state->touch();
        return OrderedJson();
    });
}

}  // namespace korvanel::window
