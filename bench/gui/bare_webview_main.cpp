// The floor of the window's start: a bare GTK window with a WebKitGTK view
// whose tiny page posts one message to a script message handler as soon as
// it runs. Prints "first-call" on standard output when the message reaches
// this process, then quits. Built only for the start-up benchmark.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gboolean on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fputs("first-call\n", stdout);
    std::fflush(stdout);
    gtk_main_quit();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><script>"
                              "window.webkit.messageHandlers.bench.postMessage('ready');"
                              "</script></body></html>",
                              "file:///");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
