#pragma once

// The one application window: a GtkWindow holding the page view. It is created hidden;
// closing it is reported to the program instead of destroying it; its geometry is saved
// and restored.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/context.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/page_view.h"
#include "platform/gtk/window_state.h"
#include "platform/platform.h"

namespace korvanel::platform::gtk {

// What the window reports to the program (main thread).
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual void window_event(WindowEvent event) = 0;
    virtual void menu_click(const std::string& id) = 0;
    virtual void post(std::function<void()> fn) = 0;
};

struct WindowSnapshot {
    bool visible = false;
    bool mapped = false;
    bool viewable = false;
    unsigned long xid = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

class MainWindow final : public Window {
public:
    // `state_file` empty: the geometry is neither restored nor saved.
    MainWindow(WindowHost& host, const WindowEntry& entry, std::unique_ptr<PageView> page,
               std::filesystem::path state_file, std::optional<WindowGeometry> saved);
    ~MainWindow() override;

    const std::string& label() const override { return m_label; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() const override { return m_visible.load(); }

    // --- main thread ---------------------------------------------------------------
    PageView& page() { return *m_page; }
    // Sets the application's icon on the window and as the default for its dialogs.
    void set_icons();
    // Realizes the hidden window once the main loop has nothing else to do, so that the
    // first show only maps it.
    void realize_when_idle();
    // Binds the accelerators of these items to the window; a key press acts like a click.
    void set_accelerators(const std::vector<std::shared_ptr<MenuItemImpl>>& items);
    // Writes the geometry now (at exit), if the window was ever shown.
    void save_state();
    WindowSnapshot snapshot() const;
    GtkWindow* gtk_window() const { return GTK_WINDOW(m_window); }
    // Moves the window with the pointer, from the last button press on the page.
    Status begin_move_drag();
    void toggle_maximize();

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_map(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_page_button(GtkWidget*, GdkEvent*, gpointer self);

    void record_geometry();
    void schedule_save();

    WindowHost& m_host;
    const std::string m_label;
    std::unique_ptr<PageView> m_page;
    std::filesystem::path m_state_file;
    GtkWidget* m_window = nullptr;
    GtkAccelGroup* m_accels = nullptr;
    std::vector<GClosure*> m_accel_closures;
    // The last show or hide asked for; the lock keeps the mirror and the order of the
    // posted requests the same when two threads ask at once.
    std::atomic<bool> m_visible{false};
    std::mutex m_request_mutex;
    bool m_ever_mapped = false;
    WindowGeometry m_geometry;
    guint m_save_source = 0;
    guint m_realize_source = 0;
    // The last button press on the page: a page asks to drag the window from inside its
    // own mouse-down handler, after GTK has already seen the press.
    struct Press {
        int button = 0;
        int x_root = 0;
        int y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> m_last_press;
};

}  // namespace korvanel::platform::gtk
