#pragma once

// The web view that shows the embedded page: WebKitGTK with persistent website data,
// the page files served from memory under korvanel://localhost/, navigation locked to
// that origin, and the page bridge (window.__KORVANEL__ and the "korvanel" message
// handler).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "core/context.h"
#include "platform/gtk/main_queue.h"
#include "platform/platform.h"

namespace korvanel::platform::gtk {

inline constexpr const char* page_scheme = "korvanel";
inline constexpr const char* page_origin = "korvanel://localhost";

// Reloads after crashes of the page's web process: the first pause, the longest, and how
// long a page must have run for the next crash to start again from the first pause.
inline constexpr std::chrono::milliseconds first_reload_pause{1000};
inline constexpr std::chrono::milliseconds longest_reload_pause{30000};
inline constexpr std::chrono::milliseconds steady_run{20000};

// True for addresses of our own page ("korvanel://localhost/…").
bool is_page_uri(std::string_view uri);

// What the view hands to the program.
class PageHost {
public:
    virtual ~PageHost() = default;
    // A call from the page, on the main thread.
    virtual void page_call(const std::string& command, const Json& args, ReplyPtr reply) = 0;
    virtual std::weak_ptr<MainQueue> main_queue() = 0;
};

struct PageViewSettings {
    std::string window_label = "main";
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    std::string content_security_policy;
    std::span<const PageFile> files;
    std::string start_path = "/index.html";
};

// A served page file: status, content type, headers and body.
struct PageResponse {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What the scheme answers for one request (no GTK involved, so tests can call it).
PageResponse page_response(std::span<const PageFile> files, const std::string& csp, std::string_view method,
                           std::string_view uri);

class PageView {
public:
    // Where answers to page calls go. Replies hold it weakly and use it on the main
    // thread only; the view empties it when it goes.
    struct Outbox {
        WebKitWebView* view = nullptr;
        void answer(const std::string& page_name, double id, const std::string& envelope);
    };

    PageView(PageHost& host, PageViewSettings settings);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(m_view); }
    void load();
    std::string uri() const;

    // Main thread. Hands one event to the page; `payload_json` is JSON text.
    void emit(const std::string& event, const std::string& payload_json);
    // Main thread. Runs `body` as an async function in the page and gives back the JSON
    // text of its result ("null" for undefined) or the exception's text.
    void call(const std::string& body, std::function<void(Result<std::string>)> done);

private:
    struct Drag;
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_page_function_done(GObject* view, GAsyncResult* result, gpointer);
    // Runs one of our functions in the page with `arguments`, a floating a{sv} value.
    static void call_page_function(WebKitWebView* view, const char* body, GVariant* arguments);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint info,
                                      guint time, gpointer self);

    void emit_drag(std::string_view event);

    PageHost& m_host;
    PageViewSettings m_settings;
    WebKitWebContext* m_context = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    std::shared_ptr<Outbox> m_outbox;
    std::unique_ptr<Drag> m_drag;
    std::chrono::steady_clock::time_point m_loaded_at;
    std::chrono::milliseconds m_reload_pause{0};
    guint m_reload_source = 0;
};

}  // namespace korvanel::platform::gtk
