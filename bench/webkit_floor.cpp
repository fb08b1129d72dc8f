// The least a WebKitGTK program can do before its window shows a page: GTK, one web view
// with a script message handler, a page of one line whose script reports at once, and the
// window shown when that report arrives (the way the program waits for its page's
// "ui_ready"). Started by desktop_compare_bench in place of either program, it gives the
// start-up and memory that WebKitGTK itself costs on this machine: the floor under the
// program's own figures. Its phases go to standard error.
//
//   desktop_compare_bench startup 15 <build>/bench/webkit_floor syncthingtray

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

// Phases on standard error, milliseconds on the monotonic clock, for a side-by-side
// reading with a trace of the program.
void phase(const char* name) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "phase %s %.1f\n", name, static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer window) {
    phase("ready");
    gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
    phase("main");
    gtk_init(&argc, &argv);
    phase("gtk");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 700);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), window);
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    phase("view");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><p>ready</p>"
                              "<script>window.webkit.messageHandlers.ready.postMessage(1)</script>",
                              "about:blank");
    phase("loop");
    gtk_main();
    return 0;
}
