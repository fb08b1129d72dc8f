#include "platform/gtk/main_window.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "support/log.h"

namespace korvanel::platform::gtk {

unsigned long x11_window_id(GdkWindow* window);
// The bundle icons (icons/*.png), generated into the build at build time.
std::span<const std::span<const std::uint8_t>> window_icon_pngs();

namespace {

// Geometry changes come in bursts while the user drags; one write after they settle.
constexpr guint save_delay_ms = 500;

// A saved position counts only when the window would still land on a monitor (one may
// have been unplugged since).
bool on_some_monitor(int x, int y, int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        const int visible_w = std::min(x + width, area.x + area.width) - std::max(x, area.x);
        const int visible_h = std::min(y + height, area.y + area.height) - std::max(y, area.y);
        if (visible_w >= 64 && visible_h >= 32) return true;
    }
    return false;
}

// The application's icon in each size it is drawn at, decoded from the embedded PNG files.
// The caller owns the list and its pixbufs.
GList* application_icons() {
    GList* icons = nullptr;
    for (std::span<const std::uint8_t> png : window_icon_pngs()) {
        GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
        g_object_unref(stream);
        if (pixbuf) {
            icons = g_list_append(icons, pixbuf);
        } else {
            log::warn(log::target::window, "window: decode the application icon: {}", error ? error->message : "");
            g_clear_error(&error);
        }
    }
    return icons;
}

}  // namespace

MainWindow::MainWindow(WindowHost& host, const WindowEntry& entry, std::unique_ptr<PageView> page,
                       std::filesystem::path state_file, std::optional<WindowGeometry> saved)
    : m_host(host), m_label(entry.label), m_page(std::move(page)), m_state_file(std::move(state_file)) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(m_window);
    gtk_window_set_title(GTK_WINDOW(m_window), entry.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(m_window), entry.resizable);

    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    m_geometry.width = entry.width;
    m_geometry.height = entry.height;
    m_geometry.decorations = entry.decorations;
    if (saved) {
        m_geometry = *saved;
        if (m_geometry.x && !on_some_monitor(*m_geometry.x, *m_geometry.y, m_geometry.width, m_geometry.height))
            m_geometry.x.reset(), m_geometry.y.reset();
    }
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_geometry.width, m_geometry.height);
    gtk_window_set_decorated(GTK_WINDOW(m_window), m_geometry.decorations);
    if (m_geometry.x && m_geometry.y)
        gtk_window_move(GTK_WINDOW(m_window), *m_geometry.x, *m_geometry.y);
    else if (entry.center)
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
    if (m_geometry.maximized) gtk_window_maximize(GTK_WINDOW(m_window));
    if (m_geometry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(m_window));

    m_accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(m_window), m_accels);

    gtk_container_add(GTK_CONTAINER(m_window), m_page->widget());
    gtk_widget_show(m_page->widget());

    g_signal_connect(m_window, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&MainWindow::on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(&MainWindow::on_focus_out), this);
    g_signal_connect(m_window, "map", G_CALLBACK(&MainWindow::on_map), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(&MainWindow::on_window_state), this);
    g_signal_connect(m_page->widget(), "button-press-event", G_CALLBACK(&MainWindow::on_page_button), this);
}

// The window manager, the task switcher and the dialogs the window opens (folder picker)
// show this icon; the default list covers the dialogs. Decoding the images takes a while,
// and the hidden window needs them only once it shows, so this comes after the page has
// started loading.
void MainWindow::set_icons() {
    if (GList* icons = application_icons()) {
        gtk_window_set_default_icon_list(icons);
        gtk_window_set_icon_list(GTK_WINDOW(m_window), icons);
        g_list_free_full(icons, g_object_unref);
    }
}

// Realizing the window (its X window, the page view's surfaces) is most of what a first
// show costs, and that show waits for the page's first screen. Done hidden while the main
// loop idles, in the long wait for the web process to start, it is off that path.
void MainWindow::realize_when_idle() {
    if (m_realize_source || gtk_widget_get_realized(m_window)) return;
    m_realize_source = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            self->m_realize_source = 0;
            gtk_widget_realize(self->m_window);
            return G_SOURCE_REMOVE;
        },
        this);
}

MainWindow::~MainWindow() {
    if (m_save_source) g_source_remove(m_save_source);
    if (m_realize_source) g_source_remove(m_realize_source);
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_page->widget(), this);
    for (GClosure* closure : m_accel_closures) gtk_accel_group_disconnect(m_accels, closure);
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
    g_object_unref(m_accels);
}

// Requests are carried to the main loop in order, whichever thread makes them. The
// visibility mirror follows the requests as they are made, not GTK's signals later: what
// is asked right after a hide (the relaunch marker of an update installed behind it) must
// read the window as hidden, and a show and a hide asked in a row must leave the mirror
// as the last one said. Only these two requests change the window's visibility.
Status MainWindow::show() {
    std::lock_guard lock(m_request_mutex);
    m_visible.store(true);
    m_host.post([this] { gtk_widget_show(m_window); });
    return ok();
}

Status MainWindow::hide() {
    std::lock_guard lock(m_request_mutex);
    m_visible.store(false);
    m_host.post([this] { gtk_widget_hide(m_window); });
    return ok();
}

Status MainWindow::unminimize() {
    m_host.post([this] { gtk_window_deiconify(GTK_WINDOW(m_window)); });
    return ok();
}

Status MainWindow::set_focus() {
    m_host.post([this] {
        if (gtk_widget_get_visible(m_window)) gtk_window_present(GTK_WINDOW(m_window));
    });
    return ok();
}

namespace {

struct AccelData {
    std::weak_ptr<MenuItemImpl> item;
    WindowHost* host;
};

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* accel = static_cast<AccelData*>(data);
    auto item = accel->item.lock();
    if (!item || !item->enabled()) return FALSE;
    accel->host->menu_click(item->id());
    return TRUE;
}

}  // namespace

void MainWindow::set_accelerators(const std::vector<std::shared_ptr<MenuItemImpl>>& items) {
    for (GClosure* closure : m_accel_closures) gtk_accel_group_disconnect(m_accels, closure);
    m_accel_closures.clear();
    for (const auto& item : items) {
        if (!item->accelerator()) continue;
        auto accel = parse_accelerator(*item->accelerator());
        if (!accel) continue;
        GClosure* closure = g_cclosure_new(G_CALLBACK(on_accel), new AccelData{item, &m_host},
                                           [](gpointer data, GClosure*) { delete static_cast<AccelData*>(data); });
        gtk_accel_group_connect(m_accels, accel->key, accel->modifiers, GTK_ACCEL_VISIBLE, closure);
        m_accel_closures.push_back(closure);
    }
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window is never destroyed while the program runs: the program decides what a
    // close means (it hides the window).
    static_cast<MainWindow*>(data)->m_host.window_event(WindowEvent::CloseRequested);
    return TRUE;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MainWindow*>(data)->m_host.window_event(WindowEvent::FocusGained);
    return FALSE;
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MainWindow*>(data)->m_host.window_event(WindowEvent::FocusLost);
    return FALSE;
}

void MainWindow::on_map(GtkWidget*, gpointer data) { static_cast<MainWindow*>(data)->m_ever_mapped = true; }

gboolean MainWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->record_geometry();
    self->schedule_save();
    return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const GdkWindowState state = reinterpret_cast<GdkEventWindowState*>(event)->new_window_state;
    self->m_geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->m_geometry.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->schedule_save();
    return FALSE;
}

gboolean MainWindow::on_page_button(GtkWidget*, GdkEvent* event, gpointer data) {
    const auto* press = reinterpret_cast<GdkEventButton*>(event);
    static_cast<MainWindow*>(data)->m_last_press =
        Press{static_cast<int>(press->button), static_cast<int>(press->x_root), static_cast<int>(press->y_root),
              press->time};
    return FALSE;
}

Status MainWindow::begin_move_drag() {
    if (!m_last_press) return fail("no button press to drag the window from");
    if (!gtk_widget_get_visible(m_window)) return fail("the window is not shown");
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), m_last_press->button, m_last_press->x_root, m_last_press->y_root,
                               m_last_press->time);
    return ok();
}

void MainWindow::toggle_maximize() {
    // A realized window carries the state even while hidden, so that the next toggle
    // reads what this one asked for.
    gtk_widget_realize(m_window);
    if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
        gtk_window_unmaximize(GTK_WINDOW(m_window));
    else
        gtk_window_maximize(GTK_WINDOW(m_window));
}

void MainWindow::record_geometry() {
    if (!gtk_widget_get_mapped(m_window)) return;
    m_geometry.decorations = gtk_window_get_decorated(GTK_WINDOW(m_window));
    // A maximised or full-screen window keeps the size and place it returns to.
    if (m_geometry.maximized || m_geometry.fullscreen) return;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    m_geometry.width = width;
    m_geometry.height = height;
    m_geometry.x = x;
    m_geometry.y = y;
}

void MainWindow::schedule_save() {
    if (m_state_file.empty() || !m_ever_mapped) return;
    if (m_save_source) g_source_remove(m_save_source);
    m_save_source = g_timeout_add(
        save_delay_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            self->m_save_source = 0;
            self->save_state();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::save_state() {
    if (m_save_source) {
        g_source_remove(m_save_source);
        m_save_source = 0;
    }
    // A window that never showed has no geometry of its own worth keeping.
    if (m_state_file.empty() || !m_ever_mapped) return;
    record_geometry();
    if (auto status = save_window_state(m_state_file, m_label, m_geometry); !status)
        log::warn(log::target::window, "window: save window state: {}", status.error());
}

WindowSnapshot MainWindow::snapshot() const {
    WindowSnapshot s;
    s.visible = m_visible.load();
    s.mapped = gtk_widget_get_mapped(m_window);
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    s.viewable = gdk && gdk_window_is_viewable(gdk);
    s.xid = x11_window_id(gdk);
    gtk_window_get_position(GTK_WINDOW(m_window), &s.x, &s.y);
    gtk_window_get_size(GTK_WINDOW(m_window), &s.width, &s.height);
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(m_window));
    return s;
}

}  // namespace korvanel::platform::gtk
