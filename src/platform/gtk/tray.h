#pragma once

// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with a GtkMenu that the
// panel reads over D-Bus (dbusmenu). AppIndicator has no tooltip; the tooltip text is
// the indicator's title.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gtk/main_queue.h"
#include "platform/platform.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace korvanel::platform::gtk {

class TrayIcon final : public Tray, public std::enable_shared_from_this<TrayIcon> {
public:
    TrayIcon(std::string id, std::string tooltip, std::weak_ptr<MainQueue> queue);

    const std::string& id() const override { return m_id; }
    std::string tooltip() const override;
    void set_tooltip(std::string text) override;

    // Main thread: creates the indicator under `bus_id` with the icon file (a PNG whose
    // folder becomes the indicator's icon-theme path) and the menu.
    Status create(const std::string& bus_id, const std::filesystem::path& icon_file, const std::vector<MenuEntry>& menu,
                  std::function<void(const std::string&)> on_click);

private:
    const std::string m_id;
    const std::weak_ptr<MainQueue> m_queue;
    mutable std::mutex m_mutex;
    std::string m_tooltip;
    std::vector<MenuItemPtr> m_items;  // the menu keeps its items alive
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
};

// Writes the image as a PNG file (for the indicator, which takes icons by file name).
Status write_png(const Image& image, const std::filesystem::path& file);
Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace korvanel::platform::gtk
