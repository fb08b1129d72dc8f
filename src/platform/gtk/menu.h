#pragma once

// Menu items whose text and enabled state may change from any thread. The item keeps
// the GTK widgets that show it and updates them on the main thread; clicks on a disabled
// item are dropped here, because a D-Bus menu client can send them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "platform/gtk/main_queue.h"
#include "platform/platform.h"

namespace korvanel::platform::gtk {

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// Reads accelerators such as "CmdOrCtrl+Q" or "Shift+Alt+F4". Cmd, CmdOrCtrl and Ctrl
// all mean the Control key here.
std::optional<Accelerator> parse_accelerator(std::string_view text);

class MenuItemImpl final : public MenuItem, public std::enable_shared_from_this<MenuItemImpl> {
public:
    MenuItemImpl(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator,
                std::weak_ptr<MainQueue> queue);

    const std::string& id() const override { return m_id; }
    std::string text() const override;
    bool enabled() const override;
    void set_text(std::string text) override;
    void set_enabled(bool enabled) override;

    const std::optional<std::string>& accelerator() const { return m_accelerator; }

    // Main thread: a new GtkMenuItem widget showing this item; `on_click` gets the id of
    // every activation while the item is enabled.
    GtkWidget* make_widget(std::function<void(const std::string&)> on_click);

private:
    friend struct MenuWidgetData;
    void refresh_widgets();
    void schedule_refresh();

    const std::string m_id;
    const std::optional<std::string> m_accelerator;
    const std::weak_ptr<MainQueue> m_queue;
    mutable std::mutex m_mutex;
    std::string m_text;
    bool m_enabled;
    std::vector<GtkWidget*> m_widgets;  // main thread only
};

}  // namespace korvanel::platform::gtk
