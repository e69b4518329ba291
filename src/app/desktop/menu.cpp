// The window's application menu: Quillmere, Edit and Window, their actions and keyboard shortcuts,
// and the About dialog.
#include "app/desktop/shell.hpp"
#include "util/build_info.hpp"

#include <initializer_list>
#include <utility>

namespace quillmere::app::desktop {
namespace {

using ActionRun = void (*)(Shell&);

// The action keeps what it runs as object data, so one signal handler serves every action.
void add_action(GActionMap* map, const char* name, ActionRun run, Shell* shell) {
    GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
    g_object_set_data(G_OBJECT(action.get()), "quillmere-run", reinterpret_cast<gpointer>(run));
    g_signal_connect(action.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                         auto run = reinterpret_cast<ActionRun>(
                             g_object_get_data(G_OBJECT(action), "quillmere-run"));
                         run(*static_cast<Shell*>(self));
                     }),
                     shell);
    g_action_map_add_action(map, G_ACTION(action.get()));
}

void set_accelerators(GtkApplication* app) {
    struct Accel {
        const char* action;
        const char* keys[3];
    };
    static const Accel accels[] = {
        {"app.quit", {"<Primary>q", nullptr}},
        {"win.undo", {"<Primary>z", nullptr}},
        {"win.redo", {"<Primary><Shift>z", "<Primary>y", nullptr}},
        {"win.cut", {"<Primary>x", nullptr}},
        {"win.copy", {"<Primary>c", nullptr}},
        {"win.paste", {"<Primary>v", nullptr}},
        {"win.select-all", {"<Primary>a", nullptr}},
        {"win.minimize", {"<Primary>m", nullptr}},
        {"win.close", {"<Primary>w", nullptr}},
    };
    for (const auto& accel : accels)
        gtk_application_set_accels_for_action(app, accel.action, accel.keys);
}

// A new menu of (label, action) items, owned by the caller.
GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* menu = g_menu_new();
    for (const auto& [label, action] : items)
        g_menu_append(menu, label, action);
    return menu;
}

// A new menu made of `sections`, which it takes.
GMenu* submenu(std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* part : sections) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
        g_object_unref(part);
    }
    return menu;
}

// Quillmere, Edit, Window. GTK has no Hide Others / Show All; Hide minimises.
GObjectPtr<GMenu> menu_bar_model() {
    GObjectPtr<GMenu> bar(g_menu_new());
    auto append = [&bar](const char* label, GMenu* menu) {
        g_menu_append_submenu(bar.get(), label, G_MENU_MODEL(menu));
        g_object_unref(menu);
    };
    append("_Quillmere",
           submenu({section({{"_About Quillmere", "app.about"}}),
                    section({{"_Hide", "app.hide"}}), section({{"_Quit", "app.quit"}})}));
    append("_Edit", submenu({section({{"_Undo", "win.undo"}, {"_Redo", "win.redo"}}),
                             section({{"Cu_t", "win.cut"},
                                      {"_Copy", "win.copy"},
                                      {"_Paste", "win.paste"},
                                      {"Select _All", "win.select-all"}})}));
    append("_Window", submenu({section({{"_Minimize", "win.minimize"}}),
                               section({{"_Close Window", "win.close"}})}));
    return bar;
}

} // namespace

// The menu bar with its actions and their shortcuts.
void Shell::install_menu() {
    add_actions();
    set_accelerators(app_.get());
    GObjectPtr<GMenu> bar = menu_bar_model();
    // A menu bar widget of our own at the top of the window: the application window's
    // built-in one depends on desktop settings and is not shown for a menu set after the
    // window exists.
    GtkWidget* menubar = gtk_menu_bar_new_from_model(G_MENU_MODEL(bar.get()));
    gtk_box_pack_start(GTK_BOX(box_), menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menubar, 0);
    gtk_widget_show(menubar);
}

// The application's actions (app.*) and the window's (win.*) that the menu and shortcuts name.
void Shell::add_actions() {
    struct ActionSpec {
        const char* name;
        ActionRun run;
    };
    static const ActionSpec app_actions[] = {
        {"about", [](Shell& shell) { shell.show_about(); }},
        {"hide", [](Shell& shell) { gtk_window_iconify(GTK_WINDOW(shell.window_)); }},
        {"quit", [](Shell& shell) { g_application_quit(G_APPLICATION(shell.app_.get())); }},
    };
    static const ActionSpec window_actions[] = {
        {"undo", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](Shell& s) { s.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"minimize", [](Shell& s) { gtk_window_iconify(GTK_WINDOW(s.window_)); }},
        {"close", [](Shell& s) { gtk_window_close(GTK_WINDOW(s.window_)); }},
    };
    for (const auto& spec : app_actions)
        add_action(G_ACTION_MAP(app_.get()), spec.name, spec.run, this);
    for (const auto& spec : window_actions)
        add_action(G_ACTION_MAP(window_), spec.name, spec.run, this);
}

void Shell::edit(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

void Shell::show_about() {
    const char* authors[] = {"The Quillmere developers", nullptr};
    gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", build_info::display_name.data(),
                          "version", build_info::version.data(), "authors", authors, "comments",
                          "Local email testing & debugging tool\n"
                          "Support: https://github.com/quillmere/quillmere/issues",
                          "logo-icon-name", build_info::app_id.data(), nullptr);
}

} // namespace quillmere::app::desktop
