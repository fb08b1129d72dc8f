/*
 * Turns accelerator strings into GDK key and modifier pairs, and keeps menu item state that any
 * thread may change. MenuItemImpl guards its text and enabled flag with a mutex. A setter that
 * changes a value posts a refresh to the main queue, which rewrites the label and sensitivity of
 * every widget made by make_widget. Each widget owns a MenuWidgetData holding only a weak
 * reference to the item, so its click and destroy signals reach the item only while it lives, and
 * a destroyed widget leaves the item's list.
 */
#include "platform/gtk/menu.h"

#include <algorithm>
#include <cctype>

namespace korvanel::platform::gtk {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Key names of the accelerator grammar that differ from GDK's.
std::string gdk_key_name(std::string_view key) {
    // Matching ignores case, and a name not in the table comes back lowercased, so "Q" becomes
    // "q".
    const std::string k = lower(key);
    struct Name {
        const char* from;
        const char* to;
    };
    static const Name names[] = {
        {"esc", "Escape"},       {"escape", "Escape"},  {"enter", "Return"},      {"return", "Return"},
        {"space", "space"},      {"tab", "Tab"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"insert", "Insert"},    {"home", "Home"},      {"end", "End"},           {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"up", "Up"},        {"down", "Down"},         {"left", "Left"},
        {"right", "Right"},      {"plus", "plus"},        {"+", "plus"},      {"minus", "minus"},       {",", "comma"},
        {".", "period"},         {"/", "slash"},        {"-", "minus"},           {"=", "equal"},
    };
    for (const Name& n : names)
        if (k == n.from) return n.to;
    // "F12" is lowered to "f12" and rebuilt as "F12"; a lone "f" has size 1, fails this test and
    // stays "f".
    if (k.size() > 1 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Appended rather than `"F" + k.substr(1)`: GCC 12 reports a one-character literal
        // in front of a std::string as a memcpy overlap of exabytes (-Wrestrict false
        // positive, GCC bug 105329).
        std::string name(1, 'F');
        name.append(k, 1);
        return name;
    }
    return k;
}

}  // namespace

// Every part before the last '+' must be a modifier, and any unknown one rejects the whole string.
// For "Ctrl++", the first '+' is at 4, so "Ctrl" adds <Control> and start becomes 5. The '+' found
// at 5 is the last character, so it becomes the key, which maps to "<Control>plus".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    std::string gtk;
    std::string key;
    std::size_t start = 0;
    // Using <= lets a trailing empty part be read. "Ctrl+" ends with start equal to the size,
    // giving an empty key and nullopt.
    while (start <= text.size()) {
        std::size_t plus = text.find('+', start);
        // A trailing "+" is the plus key itself ("Ctrl++").
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
        std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (plus == std::string_view::npos) {
            key = std::string(part);
            break;
        }
        const std::string m = lower(part);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
            m == "command")
            gtk += "<Control>";
        else if (m == "alt" || m == "option")
            gtk += "<Alt>";
        else if (m == "shift")
            gtk += "<Shift>";
        else if (m == "super" || m == "meta")
            gtk += "<Super>";
        else
            return std::nullopt;
        start = plus + 1;
    }
    // An empty string also lands here, with an empty key.
    if (key.empty()) return std::nullopt;
    gtk += gdk_key_name(key);
    Accelerator accel;
    gtk_accelerator_parse(gtk.c_str(), &accel.key, &accel.modifiers);
    // gtk_accelerator_parse leaves the key at 0 for a string it cannot read, for example a key
    // name GDK does not know.
    if (accel.key == 0) return std::nullopt;
    return accel;
}

MenuItemImpl::MenuItemImpl(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator,
                         std::weak_ptr<MainQueue> queue)
    : m_id(std::move(id)),
      m_accelerator(std::move(accelerator)),
      m_queue(std::move(queue)),
      m_text(std::move(text)),
      m_enabled(enabled) {}

std::string MenuItemImpl::text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

bool MenuItemImpl::enabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void MenuItemImpl::set_text(std::string text) {
    {
        std::lock_guard lock(m_mutex);
        // An unchanged value returns early, so no refresh is posted; the refresh is scheduled
        // after the lock is released.
        if (m_text == text) return;
        m_text = std::move(text);
    }
    schedule_refresh();
}

void MenuItemImpl::set_enabled(bool enabled) {
    {
        std::lock_guard lock(m_mutex);
        if (m_enabled == enabled) return;
        m_enabled = enabled;
    }
    schedule_refresh();
}

void MenuItemImpl::schedule_refresh() {
    // Without a live queue the change is kept but the widgets are not updated. weak_from_this
    // needs the item to be owned by a shared_ptr.
    auto queue = m_queue.lock();
    if (!queue) return;
    queue->post([weak = weak_from_this()] {
        // The item may be gone by the time the main loop runs this, in which case nothing happens.
        if (auto self = weak.lock()) self->refresh_widgets();
    });
}

void MenuItemImpl::refresh_widgets() {
    std::string text;
    bool enabled = false;
    {
        std::lock_guard lock(m_mutex);
        text = m_text;
        enabled = m_enabled;
    }
    // The values are copied under the lock, but the widgets are walked without it; m_widgets is
    // touched only on the main thread.
    for (GtkWidget* widget : m_widgets) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
        gtk_widget_set_sensitive(widget, enabled);
    }
}

// Owned by the widget: what its signals need to reach the item without keeping it alive.
struct MenuWidgetData {
    std::weak_ptr<MenuItemImpl> item;
    std::function<void(const std::string&)> on_click;

    static void on_activate(GtkWidget*, gpointer data) {
        auto* self = static_cast<MenuWidgetData*>(data);
        auto item = self->item.lock();
        // A D-Bus menu client may click an item that shows as disabled.
        if (!item || !item->enabled()) return;
        // Exceptions stop here so that none unwinds into GTK's C signal emission.
        try {
            self->on_click(item->id());
        } catch (...) {
        }
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto item = static_cast<MenuWidgetData*>(data)->item.lock();
        if (!item) return;
        auto& widgets = item->m_widgets;
        // Removing the widget keeps refresh_widgets from touching a destroyed widget.
        widgets.erase(std::remove(widgets.begin(), widgets.end(), widget), widgets.end());
    }
};

GtkWidget* MenuItemImpl::make_widget(std::function<void(const std::string&)> on_click) {
    GtkWidget* widget = gtk_menu_item_new_with_label(text().c_str());
    gtk_widget_set_sensitive(widget, enabled());
    auto* data = new MenuWidgetData{weak_from_this(), std::move(on_click)};
    // The widget frees the data when it drops it, and both signal handlers share this one pointer.
    g_object_set_data_full(G_OBJECT(widget), "korvanel-menu-item", data,
                           [](gpointer d) { delete static_cast<MenuWidgetData*>(d); });
    g_signal_connect(widget, "activate", G_CALLBACK(&MenuWidgetData::on_activate), data);
    g_signal_connect(widget, "destroy", G_CALLBACK(&MenuWidgetData::on_destroy), data);
    m_widgets.push_back(widget);
    return widget;
}

}  // namespace korvanel::platform::gtk
