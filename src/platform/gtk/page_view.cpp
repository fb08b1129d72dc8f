#include "platform/gtk/page_view.h"

#include <atomic>
#include <brotli/decode.h>
#include <cstring>
#include <fmt/format.h>
#include <libsoup/soup.h>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gobject_ptr.h"
#include "shell/access.h"
#include "shell/shell.h"
#include "support/log.h"

namespace korvanel::platform::gtk {

namespace {

constexpr std::string_view page_prefix = "korvanel://localhost/";

// How deep the arguments of one call may nest. The page's own calls stay far below;
// anything deeper is refused before it is parsed, so that no part of the host walks
// an outside structure of unbounded depth.
constexpr int max_args_depth = 64;

// The deepest nesting of arrays and objects in JSON text, counted up to `limit` + 1.
int json_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// One page call's answer channel. Answers may come from any thread; the envelope is
// built there and handed to the main thread, which passes it to the page as the
// argument of a function call. No script value is ever made here, so nothing depends
// on how long WebKit keeps its own script state for incoming messages.
class ScriptReply final : public Reply {
public:
    ScriptReply(std::weak_ptr<MainQueue> queue, std::weak_ptr<PageView::Outbox> outbox, std::string page_name,
                double id)
        : m_queue(std::move(queue)), m_outbox(std::move(outbox)), m_page_name(std::move(page_name)), m_id(id) {}

    // A call that nobody answered still settles, so that the page never waits forever,
    // unless it was abandoned on purpose.
    ~ScriptReply() override {
        if (!m_answered.exchange(true)) send(R"({"ok":false,"error":"host call failed"})");
    }

    void resolve(OrderedJson value) override {
        if (m_answered.exchange(true)) return;
        OrderedJson envelope = OrderedJson::object();
        envelope["ok"] = true;
        envelope["value"] = std::move(value);
        send(dump_compact(envelope));
    }

    void reject(std::string error) override {
        if (m_answered.exchange(true)) return;
        OrderedJson envelope = OrderedJson::object();
        envelope["ok"] = false;
        envelope["error"] = std::move(error);
        send(dump_compact(envelope));
    }

    void abandon() override { m_answered.store(true); }

private:
    void send(std::string text) {
        auto queue = m_queue.lock();
        if (!queue) return;
        queue->post([outbox = m_outbox, page_name = m_page_name, id = m_id, text = std::move(text)] {
            if (auto view = outbox.lock()) view->answer(page_name, id, text);
        });
    }

    std::weak_ptr<MainQueue> m_queue;
    std::weak_ptr<PageView::Outbox> m_outbox;
    const std::string m_page_name;
    const double m_id;
    std::atomic<bool> m_answered{false};
};

// Creates the folder if need be and leaves it readable by its owner only.
void owner_only_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    if (ec) log::warn(log::target::window, "window: web data folder {}: {}", folder.string(), ec.message());
}

bool is_html(std::string_view content_type) { return content_type.rfind("text/html", 0) == 0; }

}  // namespace

bool is_page_uri(std::string_view uri) { return uri.rfind(page_prefix, 0) == 0; }

PageResponse page_response(std::span<const PageFile> files, const std::string& csp, std::string_view method,
                           std::string_view uri) {
    PageResponse response;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    auto not_found = [&] {
        response.status = 404;
        response.reason = "Not Found";
        response.content_type = "text/plain; charset=utf-8";
        return response;
    };
    if (method != "GET" && method != "HEAD") {
        response.status = 405;
        response.reason = "Method Not Allowed";
        response.content_type = "text/plain; charset=utf-8";
        return response;
    }
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return not_found();
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    const bool ours = scheme && host && g_ascii_strcasecmp(scheme, page_scheme) == 0 &&
                      g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    if (!ours) return not_found();
    const PageFile* file = nullptr;
    for (const PageFile& candidate : files)
        if (candidate.path == path) file = &candidate;
    if (!file) return not_found();

    std::string body(file->size, '\0');
    std::size_t decoded = body.size();
    if (BrotliDecoderDecompress(file->brotli.size(), file->brotli.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != file->size) {
        response.status = 500;
        response.reason = "Internal Server Error";
        response.content_type = "text/plain; charset=utf-8";
        return response;
    }
    response.content_type = std::string(file->content_type);
    if (is_html(file->content_type) && !csp.empty()) response.headers.emplace_back("Content-Security-Policy", csp);
    if (method == "GET") response.body = std::move(body);
    return response;
}

struct PageView::Drag {
    bool active = false;    // a drag from outside is over the view and is ours
    bool dropping = false;  // the drop happened; its data is on the way
    std::vector<std::string> paths;
    guint leave_source = 0;
};

PageView::PageView(PageHost& host, PageViewSettings settings)
    : m_host(host), m_settings(std::move(settings)), m_drag(std::make_unique<Drag>()) {
    // Website data (local storage among it) persists between runs in our data folder.
    // What the page stores is the user's own: other users may not even list it.
    for (const std::filesystem::path& folder : {m_settings.website_data_dir, m_settings.website_cache_dir})
        if (!folder.empty()) owner_only_folder(folder);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", m_settings.website_data_dir.c_str(),
                                        "base-cache-directory", m_settings.website_cache_dir.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Everything is served from memory, so WebKit's own caches only cost memory.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(m_context, page_scheme, &PageView::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

    m_content = webkit_user_content_manager_new();
    static const char* const allow[] = {"korvanel://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
    g_signal_connect(m_content, "script-message-received::korvanel", G_CALLBACK(&PageView::on_message), this);
    webkit_user_content_manager_register_script_message_handler(m_content, "korvanel");

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
    // The page is painted on the CPU, and only where it changes. With accelerated compositing
    // every frame, even one that changes a countdown's few characters, is composed again for
    // the whole window through GL; on a machine without a GPU (Mesa's software renderer: a
    // virtual machine, a remote or headless desktop) a maximised window waiting on a batch then
    // cost five to ten times the web process's CPU of the same page painted directly.
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                          m_content, "settings", web_settings, nullptr));
    g_object_ref_sink(m_view);
    g_object_unref(web_settings);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&PageView::on_create), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&PageView::on_web_process_terminated), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(&PageView::on_context_menu), this);
    g_signal_connect(m_view, "drag-motion", G_CALLBACK(&PageView::on_drag_motion), this);
    g_signal_connect(m_view, "drag-leave", G_CALLBACK(&PageView::on_drag_leave), this);
    g_signal_connect(m_view, "drag-drop", G_CALLBACK(&PageView::on_drag_drop), this);
    g_signal_connect(m_view, "drag-data-received", G_CALLBACK(&PageView::on_drag_data_received), this);

    m_outbox = std::make_shared<Outbox>();
    m_outbox->view = m_view;
}

PageView::~PageView() {
    // Answers still on their way find no view.
    m_outbox->view = nullptr;
    m_outbox.reset();
    if (m_reload_source) g_source_remove(m_reload_source);
    if (m_drag->leave_source) g_source_remove(m_drag->leave_source);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_content, this);
    g_object_unref(m_view);
    g_object_unref(m_content);
    g_object_unref(m_context);
}

std::string PageView::uri() const {
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
}

void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    PageResponse answer;
    try {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        answer = page_response(self->m_settings.files, self->m_settings.content_security_policy,
                               method ? method : "GET", webkit_uri_scheme_request_get_uri(request));
    } catch (...) {
        answer = PageResponse{};
        answer.status = 500;
        answer.reason = "Internal Server Error";
        answer.content_type = "text/plain; charset=utf-8";
    }
    const gsize size = answer.body.size();
    GBytes* bytes = g_bytes_new(answer.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own, the response takes its type from them.
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// A message is one line of JSON, [page name, id, command], then the JSON text of the
// arguments. The page name is a random name the bridge picks for each page it serves;
// answers carry it back, so that a page that replaced an earlier one never takes the
// earlier one's answers, and other code in the page cannot forge them.
void PageView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    GCharPtr owned(jsc_value_to_string(value));
    const std::string_view text(owned ? owned.get() : "");
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return;
    const std::string_view head = text.substr(0, newline);
    const std::string_view args_text = text.substr(newline + 1);
    if (json_depth(head, 1) > 1) return;
    const Json header = Json::parse(head, nullptr, false);
    if (!header.is_array() || header.size() != 3 || !header[0].is_string() || !header[1].is_number_unsigned() ||
        !header[2].is_string())
        return;
    const std::string& page_name = header[0].get_ref<const std::string&>();
    if (page_name.empty() || page_name.size() > 64) return;
    auto answer = std::make_shared<ScriptReply>(self->m_host.main_queue(), self->m_outbox,
                                                page_name, header[1].get<double>());
    try {
        if (json_depth(args_text, max_args_depth) > max_args_depth) {
            answer->reject("invalid message");
            return;
        }
        Json args = Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) {
            answer->reject("invalid message");
            return;
        }
        const std::string& command = header[2].get_ref<const std::string&>();
        // Only our own page may call (navigation is locked to it as well; this is the
        // second fence), and shell services only from the main window.
        if (auto allowed = shell::authorize_call(self->m_settings.window_label, self->uri(), command); !allowed) {
            answer->reject(allowed.error());
            return;
        }
        self->m_host.page_call(command, args, answer);
    } catch (const std::exception& e) {
        answer->reject(e.what());
    } catch (...) {
        answer->reject("host call failed");
    }
}

// WebKit converts the arguments and neither sinks nor frees them: a floating value
// handed straight in would stay in memory for good, answer after answer.
void PageView::call_page_function(WebKitWebView* view, const char* body, GVariant* arguments) {
    g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                   &PageView::on_page_function_done, nullptr);
    g_variant_unref(arguments);
}

void PageView::Outbox::answer(const std::string& page_name, double id, const std::string& envelope) {
    if (!view) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "to", "s", page_name.c_str());
    g_variant_dict_insert(&dict, "id", "d", id);
    if (g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr)) {
        g_variant_dict_insert(&dict, "answer", "s", envelope.c_str());
    } else {
        GCharPtr valid(g_utf8_make_valid(envelope.data(), static_cast<gssize>(envelope.size())));
        g_variant_dict_insert(&dict, "answer", "s", valid.get());
    }
    call_page_function(view, answer_function_body, g_variant_dict_end(&dict));
}

void PageView::on_page_function_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    g_clear_error(&error);
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Our page only, in every frame.
            if (is_page_uri(uri ? uri : ""))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Nothing is ever downloaded.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
}

GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void PageView::load() {
    m_loaded_at = std::chrono::steady_clock::now();
    const std::string uri = std::string(page_origin) + m_settings.start_path;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

// A page whose web process keeps crashing is loaded again after a pause that doubles
// each time, up to a limit; once a page has run for a while, the next crash starts
// again from the shortest pause.
void PageView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->m_reload_source) return;
    const auto now = std::chrono::steady_clock::now();
    if (self->m_reload_pause == std::chrono::milliseconds::zero() || now - self->m_loaded_at >= steady_run)
        self->m_reload_pause = first_reload_pause;
    else
        self->m_reload_pause = std::min(self->m_reload_pause * 2, longest_reload_pause);
    log::warn(log::target::window, "window: the page's web process {}; loading the page again in {} ms",
              reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory", self->m_reload_pause.count());
    self->m_reload_source = g_timeout_add(
        static_cast<guint>(self->m_reload_pause.count()),
        [](gpointer d) -> gboolean {
            auto* view = static_cast<PageView*>(d);
            view->m_reload_source = 0;
            view->load();
            return G_SOURCE_REMOVE;
        },
        self);
}

gboolean PageView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Editing entries stay; whatever would navigate, open windows, download or inspect goes.
    static const WebKitContextMenuAction removed[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    };
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        for (WebKitContextMenuAction r : removed)
            if (action == r) drop.push_back(item);
    }
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    // Separators left at either end or next to each other go too.
    bool previous_separator = true;
    drop.clear();
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && previous_separator) drop.push_back(item);
        previous_separator = separator;
    }
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
        last && webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(last->data)))
        webkit_context_menu_remove(menu, static_cast<WebKitContextMenuItem*>(last->data));
    // TRUE keeps the menu from showing at all when nothing is left.
    return webkit_context_menu_get_n_items(menu) == 0;
}

void PageView::emit(const std::string& event, const std::string& payload_json) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    GCharPtr name(g_utf8_make_valid(event.c_str(), static_cast<gssize>(event.size())));
    GCharPtr payload(g_utf8_make_valid(payload_json.c_str(), static_cast<gssize>(payload_json.size())));
    g_variant_dict_insert(&dict, "event", "s", name.get());
    g_variant_dict_insert(&dict, "payload", "s", payload.get());
    call_page_function(m_view, emit_function_body, g_variant_dict_end(&dict));
}

void PageView::call(const std::string& body, std::function<void(Result<std::string>)> done) {
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        m_view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> done(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            Result<std::string> outcome = fail("no result");
            if (!value) {
                outcome = fail(error && error->message ? error->message : "script failed");
            } else {
                GCharPtr json(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
                outcome = std::string(json ? json.get() : "null");
                g_object_unref(value);
            }
            g_clear_error(&error);
            try {
                (*done)(std::move(outcome));
            } catch (...) {
            }
        },
        callback);
}

void PageView::emit_drag(std::string_view event) {
    emit(std::string(event), dump_compact(shell::drag_payload(m_drag->paths)));
}

namespace {

GdkAtom uri_list_target(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* it = gdk_drag_context_list_targets(context); it; it = it->next)
        if (GDK_POINTER_TO_ATOM(it->data) == uri_list) return uri_list;
    return GDK_NONE;
}

}  // namespace

// Files dragged in from outside never reach WebKit, which would otherwise open a dropped
// file in place of the page; the page gets drag events with the paths instead. Drags that
// start inside the page, and drags that carry no file list, stay with WebKit.
gboolean PageView::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                  gpointer data) {
    auto* self = static_cast<PageView*>(data);
    Drag& drag = *self->m_drag;
    if (gtk_drag_get_source_widget(context)) return FALSE;
    const GdkAtom target = uri_list_target(context);
    if (target == GDK_NONE) return FALSE;
    if (drag.leave_source) {
        g_source_remove(drag.leave_source);
        drag.leave_source = 0;
    }
    if (!drag.active) {
        drag.active = true;
        drag.dropping = false;
        drag.paths.clear();
        gtk_drag_get_data(widget, context, target, time);
    } else {
        self->emit_drag(shell::drag_over_event);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void PageView::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    Drag& drag = *self->m_drag;
    if (!drag.active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before a drop; only a leave that no drop follows counts.
    if (drag.leave_source) g_source_remove(drag.leave_source);
    drag.leave_source = g_idle_add(
        [](gpointer d) -> gboolean {
            auto* view = static_cast<PageView*>(d);
            view->m_drag->leave_source = 0;
            if (!view->m_drag->dropping) {
                view->m_drag->active = false;
                view->emit_drag(shell::drag_leave_event);
            }
            return G_SOURCE_REMOVE;
        },
        self);
}

gboolean PageView::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                gpointer data) {
    auto* self = static_cast<PageView*>(data);
    Drag& drag = *self->m_drag;
    if (!drag.active) return FALSE;
    const GdkAtom target = uri_list_target(context);
    if (target == GDK_NONE) {
        drag.active = false;
        return FALSE;
    }
    drag.dropping = true;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void PageView::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                     guint, guint time, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    Drag& drag = *self->m_drag;
    if (!drag.active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (GCharPtr path{g_filename_from_uri(*uri, nullptr, nullptr)}) paths.emplace_back(path.get());
        g_strfreev(uris);
    }
    drag.paths = std::move(paths);
    if (drag.dropping) {
        gtk_drag_finish(context, !drag.paths.empty(), FALSE, time);
        self->emit_drag(shell::file_drop_event);
        drag.active = false;
        drag.dropping = false;
    } else {
        self->emit_drag(shell::drag_enter_event);
    }
}

}  // namespace korvanel::platform::gtk
