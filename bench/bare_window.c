// A bare WebKitGTK 4.1 window that shows one local page: the yardstick that
// bench/window_startup.py measures Quillmere's window against. Nothing but what every WebKitGTK
// program does: a window, a web view with the default settings, the page.
//   bare_window FILE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        fprintf(stderr, "usage: bare_window FILE.html\n");
        return 2;
    }
    GError* error = NULL;
    char* path = realpath(argv[1], NULL);
    gchar* uri = path ? g_filename_to_uri(path, NULL, &error) : NULL;
    if (!uri) {
        fprintf(stderr, "bare_window: %s: %s\n", argv[1], error ? error->message : "no such file");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(uri);
    free(path);
    return 0;
}
