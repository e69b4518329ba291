// The desktop window. GTK and WebKit live on the main thread only: everything that arrives from
// the runtime's threads (asynchronous replies, events) goes through one queue onto it.
#include "app/desktop/window.hpp"

#include "app/core.hpp"
#include "app/desktop/files.hpp"
#include "app/desktop/notify.hpp"
#include "app/http_server.hpp"
#include "app/page_assets.hpp"
#include "util/build_info.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::app::desktop {
namespace {

constexpr const char* handler_name = "quillmere";
constexpr const char* open_handler_name = "quillmereOpen";
constexpr const char* automation_browser_name = "quillmere";

// Installed before any script of the page runs: the channel bridge.ts looks for, and the listener
// registry that events are delivered into.
constexpr const char* native_channel_script = R"JS((() => {
  if (window.__quillmereNative) return;
  const handler = window.webkit.messageHandlers.quillmere;
  const listeners = new Map();
  const channel = {
    invoke(command, args) {
      const message = JSON.stringify({ cmd: String(command), args: args ?? {} });
      return handler.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        return reply.ok;
      });
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  const emit = (event, payload) => {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__quillmereNative", { value: Object.freeze(channel) });
  Object.defineProperty(window, "__quillmereEmit", { value: emit });
})();)JS";

// Attached once the document is ready: target="_blank" links to the four outside schemes go to
// the system's default handler instead of a window of ours. The composed path reaches into the
// shadow root that holds a mail's HTML, where event.target only names its host.
constexpr const char* link_script = R"JS((() => {
  const attach = () => {
    document.body.addEventListener("click", (event) => {
      const node = event.composedPath().find((item) => item instanceof HTMLAnchorElement);
      if (!node) return;
      const href = node.href;
      if (href && /^(https?:\/\/|mailto:|tel:)/i.test(href) && node.target === "_blank") {
        event.preventDefault();
        window.webkit.messageHandlers.quillmereOpen.postMessage(href);
      }
    });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", attach);
  else attach();
})();)JS";

template <typename T> struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// Work for the main thread, run in the order posted. Posting is safe from any thread.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    void post(std::move_only_function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        if (closed_ || scheduled_)
            return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain,
                        new std::shared_ptr<UiQueue>(shared_from_this()),
                        [](gpointer self) { delete static_cast<std::shared_ptr<UiQueue>*>(self); });
    }

    // After the main loop: nothing more runs. What is still queued is dropped later, on the main
    // thread, by `discard` (it may hold WebKit objects).
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    void discard() {
        std::deque<std::move_only_function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }

private:
    static gboolean drain(gpointer data) {
        auto& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::lock_guard lock(self.mutex_);
                if (self.closed_ || self.queue_.empty()) {
                    self.scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                work = std::move(self.queue_.front());
                self.queue_.pop_front();
            }
            work();
        }
    }

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
};

std::vector<std::string>& saved_arguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

std::filesystem::path own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error && !saved_arguments().empty())
        return std::filesystem::absolute(saved_arguments().front(), error);
    return path;
}

[[noreturn]] void fatal(const std::string& text, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), cause.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

class Shell {
public:
    Shell(const Options& options, bool automation) : options_(options), automation_(automation) {
        if (automation_) {
            if (const char* log = std::getenv("QUILLMERE_OPENED_LOG"); log && *log)
                opened_log_ = log;
            if (const char* log = std::getenv("QUILLMERE_NOTIFIED_LOG"); log && *log)
                notified_log_ = log;
        }
    }

    ~Shell() {
        if (burst_timer_)
            g_source_remove(burst_timer_);
        queue_->close();
        if (core_ && subscription_)
            core_->events()->unsubscribe(subscription_);
        if (http_)
            http_->stop();
        if (starter_.joinable())
            starter_.join();
        // Joins the runtime's threads: no reply or event is posted after this.
        core_.reset();
        queue_->discard();
    }

    int run() {
        // The window's class then matches the installed .desktop file, so desktops group them.
        g_set_prgname(build_info::app_id.data());
        app_.reset(gtk_application_new(build_info::app_id.data(), G_APPLICATION_NON_UNIQUE));
        g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<Shell*>(self)->activate();
                         }),
                         this);
        char* argv[] = {saved_arguments().empty() ? const_cast<char*>("quillmere")
                                                  : saved_arguments().front().data(),
                        nullptr};
        return g_application_run(G_APPLICATION(app_.get()), 1, argv);
    }

private:
    void activate() {
        if (window_) {
            gtk_window_present(GTK_WINDOW(window_));
            return;
        }
        // The window is shown and the page's web process starting before anything else: the
        // menu, and the core on a thread of its own (calls made before it is up wait for it).
        create_context();
        create_window();
        webkit_web_view_load_uri(view_, (std::string(app_origin) + "/index.html").c_str());
        install_menu();
        setup();
    }

    // The web context: the page's scheme, downloads, and automation when it was asked for.
    void create_context() {
        GObjectPtr<WebKitWebsiteDataManager> data;
        if (auto dir = resolve_data_dir(options_)) {
            const auto cache =
                std::filesystem::path(g_get_user_cache_dir()) / std::string(build_info::app_id);
            data.reset(
                webkit_website_data_manager_new("base-data-directory", (*dir / "webkit").c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr));
        }
        context_.reset(data ? webkit_web_context_new_with_website_data_manager(data.get())
                            : webkit_web_context_new());
        // One local page that is never navigated away from: WebKit's caches for browsing (back
        // and forward pages, a large memory cache) only cost memory here.
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        webkit_web_context_register_uri_scheme(
            context_.get(), "quillmere",
            +[](WebKitURISchemeRequest* request, gpointer) { serve(request); }, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context_.get()), "quillmere");

        g_signal_connect(context_.get(), "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             g_signal_connect(download, "decide-destination",
                                              G_CALLBACK(&Shell::decide_destination), nullptr);
                             g_signal_connect(download, "failed",
                                              G_CALLBACK(&Shell::download_failed), nullptr);
                         }),
                         nullptr);

        if (automation_) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(
                context_.get(), "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                    static_cast<Shell*>(self)->automation_started(session);
                }),
                this);
        }
    }

    void automation_started(WebKitAutomationSession* session) {
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, automation_browser_name);
        webkit_application_info_set_version(info, 1, 0, 2);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             return static_cast<Shell*>(self)->view_;
                         }),
                         this);
    }

    void create_window() {
        ucm_.reset(webkit_user_content_manager_new());
        const char* allow[] = {"quillmere://app/*", nullptr};
        auto* channel =
            webkit_user_script_new(native_channel_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm_.get(), channel);
        webkit_user_script_unref(channel);
        auto* links =
            webkit_user_script_new(link_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
        webkit_user_content_manager_add_script(ucm_.get(), links);
        webkit_user_script_unref(links);

        webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm_.get(), handler_name, nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm_.get(), open_handler_name, nullptr);
        g_signal_connect(ucm_.get(), "script-message-with-reply-received::quillmere",
                         G_CALLBACK(&Shell::on_call), this);
        g_signal_connect(ucm_.get(), "script-message-with-reply-received::quillmereOpen",
                         G_CALLBACK(&Shell::on_open), this);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", ucm_.get(),
                                             "is-controlled-by-automation", automation_, nullptr));
        // Lists and text: software rendering draws them as fast, and skipping the GL compositor
        // saves its start-up and about 90 MiB in the web process (bench/window_startup.py).
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::decide_policy), this);
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer) {
                             log::lib().error("The page's web process ended ({}); reloading",
                                              static_cast<int>(reason));
                             webkit_web_view_reload(view);
                         }),
                         nullptr);

        window_ = gtk_application_window_new(app_.get());
        // The page (or a driving test) asked to close: the window goes, and with it the process.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                             gtk_window_close(GTK_WINDOW(window));
                         }),
                         window_);
        // Back in front: whatever the notification told of is being seen now.
        g_signal_connect(window_, "notify::is-active",
                         G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer self) {
                             if (gtk_window_is_active(GTK_WINDOW(window)))
                                 static_cast<Shell*>(self)->mail_seen();
                         }),
                         this);
        gtk_window_set_title(GTK_WINDOW(window_), build_info::display_name.data());
        gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
        GdkGeometry minimum{};
        minimum.min_width = 900;
        minimum.min_height = 600;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
        gtk_window_set_icon_name(GTK_WINDOW(window_), build_info::app_id.data());
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    // The menu bar: Quillmere, Edit, Window. GTK has no Hide Others / Show All; Hide minimises.
    void install_menu() {
        struct ActionSpec {
            const char* name;
            void (*run)(Shell&);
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
        auto add = [this](GActionMap* map, const ActionSpec& spec) {
            GObjectPtr<GSimpleAction> action(g_simple_action_new(spec.name, nullptr));
            g_object_set_data(G_OBJECT(action.get()), "quillmere-run",
                              reinterpret_cast<gpointer>(spec.run));
            g_signal_connect(action.get(), "activate",
                             G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                                 auto run = reinterpret_cast<void (*)(Shell&)>(
                                     g_object_get_data(G_OBJECT(action), "quillmere-run"));
                                 run(*static_cast<Shell*>(self));
                             }),
                             this);
            g_action_map_add_action(map, G_ACTION(action.get()));
        };
        for (const auto& spec : app_actions)
            add(G_ACTION_MAP(app_.get()), spec);
        for (const auto& spec : window_actions)
            add(G_ACTION_MAP(window_), spec);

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
            gtk_application_set_accels_for_action(app_.get(), accel.action, accel.keys);

        auto section = [](std::initializer_list<std::pair<const char*, const char*>> items) {
            GMenu* menu = g_menu_new();
            for (const auto& [label, action] : items)
                g_menu_append(menu, label, action);
            return menu;
        };
        auto submenu = [](std::initializer_list<GMenu*> sections) {
            GMenu* menu = g_menu_new();
            for (GMenu* part : sections) {
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
                g_object_unref(part);
            }
            return menu;
        };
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
        // A menu bar widget of our own at the top of the window: the application window's
        // built-in one depends on desktop settings and is not shown for a menu set after the
        // window exists.
        GtkWidget* menubar = gtk_menu_bar_new_from_model(G_MENU_MODEL(bar.get()));
        gtk_box_pack_start(GTK_BOX(box_), menubar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box_), menubar, 0);
        gtk_widget_show(menubar);
    }

    void edit(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

    // Test suites reach a running window through the same HTTP API as the headless server, on
    // loopback only, when the api_port setting names a port; without it nothing listens.
    void serve_api() {
        const auto setting = core_->db()->get_setting("api_port");
        if (!setting || !*setting || (*setting)->empty())
            return;
        const std::string& text = **setting;
        unsigned port = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
            log::lib().warn("The api_port setting \"{}\" is not a port; the API is not served",
                            text);
            return;
        }
        HttpOptions options;
        options.host = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(port);
        auto http = HttpServer::start(core_->runtime(), options, core_->bridge(), core_->events(),
                                      embedded_page());
        if (!http) {
            log::lib().warn("Failed to serve the API on 127.0.0.1:{}: {}", port, http.error());
            return;
        }
        http_ = std::move(*http);
        log::lib().info("API: http://127.0.0.1:{}/api/v1", port);
    }

    void show_about() {
        const char* authors[] = {"The Quillmere developers", nullptr};
        gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", build_info::display_name.data(),
                              "version", build_info::version.data(), "authors", authors, "comments",
                              "Local email testing & debugging tool\n"
                              "Support: https://github.com/quillmere/quillmere/issues",
                              "logo-icon-name", build_info::app_id.data(), nullptr);
    }

    // The setup step, once the window exists. Opening the store, applying retention and
    // starting the capture server run on a thread, so that the window's first frame and the
    // page's load do not wait for them; the rest runs on the GTK thread once the core is up.
    void setup() {
        auto queue = queue_;
        starter_ = std::thread([this, queue] {
            auto core = Core::start(options_, [queue](std::move_only_function<void()> work) {
                queue->post(std::move(work));
            });
            if (!core)
                fatal(core.error().text, core.error().cause);
            queue->post([this, core = std::move(*core)]() mutable { core_ready(std::move(core)); });
        });
    }

    void core_ready(std::unique_ptr<Core> core) {
        auto queue = queue_;
        core_ = std::move(core);
        serve_api();

        const auto enabled = core_->db()->get_setting("autostart_enabled");
        if (!enabled || !*enabled) {
            const auto config = std::filesystem::path(g_get_user_config_dir());
            if (auto written = write_autostart_entry(config, own_executable()); !written)
                log::lib().warn("Could not enable launch at login: {}", written.error());
            (void)core_->db()->set_setting("autostart_enabled", "true");
            log::lib().info("Autostart enabled on first run");
        }

        subscription_ = core_->events()->subscribe(
            [queue, this](std::string_view name, const util::Json& payload) {
                std::string script = "window.__quillmereEmit && window.__quillmereEmit(" +
                                     util::dump_json(util::Json(std::string(name))) + ", " +
                                     util::dump_json(payload) + ");";
                queue->post([this, script = std::move(script), mail = name == "new-email"] {
                    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                    if (mail)
                        mail_arrived();
                });
            });

        // The page's calls that came before the core, in the order they came.
        auto waiting = std::move(waiting_calls_);
        for (auto& call : waiting)
            dispatch(std::move(call.command), std::move(call.args), std::move(call.respond));
    }

    // New mail while the window is not in front is told once per burst, as mail clients do.
    void mail_arrived() {
        if (gtk_window_is_active(GTK_WINDOW(window_)))
            return;
        if (burst_.add(MailBurst::Clock::now()))
            arm_burst_timer();
    }

    void arm_burst_timer() {
        const auto due = burst_.due(MailBurst::Clock::now());
        if (!due)
            return;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due).count();
        burst_timer_ = g_timeout_add(
            static_cast<guint>(ms),
            +[](gpointer self) -> gboolean {
                auto& shell = *static_cast<Shell*>(self);
                shell.burst_timer_ = 0;
                shell.burst_due();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void burst_due() {
        const auto due = burst_.due(MailBurst::Clock::now());
        if (!due)
            return;
        if (*due > MailBurst::Clock::duration::zero()) {
            arm_burst_timer();
            return;
        }
        const auto text = burst_.finish();
        // Read when it is used, like every setting: the page's switch applies to the next burst.
        const auto enabled = core_->db()->get_setting("notifications_enabled");
        if (!enabled || !*enabled || **enabled != "true")
            return;
        if (!notified_log_.empty()) {
            std::ofstream(notified_log_, std::ios::app) << text << '\n';
            return;
        }
        // One id for all of them: a newer count replaces the older one instead of stacking.
        GObjectPtr<GNotification> notification(g_notification_new(build_info::display_name.data()));
        g_notification_set_body(notification.get(), text.c_str());
        g_application_send_notification(G_APPLICATION(app_.get()), "new-mail", notification.get());
    }

    void mail_seen() {
        burst_.seen();
        if (burst_timer_) {
            g_source_remove(burst_timer_);
            burst_timer_ = 0;
        }
        if (notified_log_.empty())
            g_application_withdraw_notification(G_APPLICATION(app_.get()), "new-mail");
    }

    // The bridge answers only the page of our own origin in the main frame: scripts are only
    // injected there, and the main frame never leaves the origin.
    bool page_is_ours() const {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri && std::string_view(uri).starts_with(app_origin) &&
               classify_uri(uri) == Destination::app;
    }

    static std::string message_text(JSCValue* value) {
        if (!jsc_value_is_string(value))
            return {};
        GString_ text(jsc_value_to_string(value));
        return text ? std::string(text.get()) : std::string();
    }

    static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
        auto& self = *static_cast<Shell*>(data);
        GObjectPtr<JSCContext> context(
            static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))));
        ReplyPtr held(webkit_script_message_reply_ref(reply));
        auto respond = [context = std::move(context), held = std::move(held)](const Reply& result) {
            util::Json envelope = util::Json::object();
            if (result)
                envelope["ok"] = *result;
            else
                envelope["error"] = result.error();
            const auto text = util::dump_json(envelope);
            GObjectPtr<JSCValue> answer(jsc_value_new_string(context.get(), text.c_str()));
            webkit_script_message_reply_return_value(held.get(), answer.get());
        };

        if (!self.page_is_ours()) {
            respond(std::unexpected(std::string("commands are only answered for the app's page")));
            return TRUE;
        }
        const auto call = util::Json::parse(message_text(value), nullptr, false);
        if (call.is_discarded() || !call.is_object() || !call.contains("cmd") ||
            !call["cmd"].is_string()) {
            respond(std::unexpected(std::string("malformed command call")));
            return TRUE;
        }
        auto command = call["cmd"].get<std::string>();
        auto args = call.contains("args") ? call["args"] : util::Json::object();
        if (!args.is_object()) {
            respond(std::unexpected("the arguments of " + command + " are not an object"));
            return TRUE;
        }
        if (!self.core_) {
            self.waiting_calls_.push_back({std::move(command), std::move(args), std::move(respond)});
            return TRUE;
        }
        self.dispatch(std::move(command), std::move(args), std::move(respond));
        return TRUE;
    }

    using Respond = std::move_only_function<void(const Reply&)>;

    void dispatch(std::string command, util::Json args, Respond respond) {
        auto queue = queue_;
        core_->bridge()->invoke(
            std::move(command), std::move(args),
            [queue, respond = std::move(respond)](Reply result) mutable {
                // Synchronous commands reply on the main thread, asynchronous ones on a runtime
                // thread; WebKit may only be touched on the main thread.
                queue->post([respond = std::move(respond), result = std::move(result)]() mutable {
                    respond(result);
                });
            });
    }

    static gboolean on_open(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
        auto& self = *static_cast<Shell*>(data);
        const auto href = message_text(value);
        if (self.page_is_ours() && classify_uri(href) == Destination::external)
            self.open_external(href);
        GObjectPtr<JSCValue> nothing(jsc_value_new_null(jsc_value_get_context(value)));
        webkit_script_message_reply_return_value(reply, nothing.get());
        return TRUE;
    }

    void open_external(const std::string& link) {
        // Every way out of the window passes here, so no mailto: field but the harmless ones
        // reaches the mail program.
        const std::string uri = safe_mailto(link);
        if (!opened_log_.empty()) {
            std::ofstream(opened_log_, std::ios::app) << uri << '\n';
            return;
        }
        GObjectPtr<GdkAppLaunchContext> launch(
            gdk_display_get_app_launch_context(gtk_widget_get_display(window_)));
        g_app_info_launch_default_for_uri_async(
            uri.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), nullptr,
            +[](GObject*, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                    log::lib().warn("Could not open a link: {}", error ? error->message : "");
                    g_clear_error(&error);
                }
            },
            nullptr);
    }

    // The main frame stays on the app's origin; outside links open in the default handler and
    // everything else is dropped, so no remote page ever gets the bridge.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto& self = *static_cast<Shell*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri_text =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
        const std::string uri = uri_text ? uri_text : "";
        const auto destination = classify_uri(uri);
        if (destination == Destination::app &&
            type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // The mail's preview: a sandboxed frame the page writes itself (srcdoc), without scripts,
        // so it reaches nothing; only a frame can hold such a document.
        if (uri == "about:srcdoc" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        if (destination == Destination::external)
            self.open_external(uri);
        return TRUE;
    }

    static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
        const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        std::filesystem::path dir =
            special ? special : std::filesystem::path(g_get_home_dir()) / "Downloads";
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        const auto path = unique_path(dir, safe_file_name(suggested ? suggested : ""));
        GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        if (!uri) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri.get());
        return TRUE;
    }

    static void download_failed(WebKitDownload*, GError* error, gpointer) {
        log::lib().warn("Download failed: {}", error ? error->message : "");
    }

    // One embedded file per request, with its media type and the page's security policy.
    static void serve(WebKitURISchemeRequest* request) {
        const auto& page = embedded_page();
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string path = webkit_uri_scheme_request_get_path(request)
                               ? webkit_uri_scheme_request_get_path(request)
                               : "/";
        if (path.empty() || path == "/")
            path = "/index.html";
        const PageFile* file =
            classify_uri(uri ? uri : "") == Destination::app ? page.find(path) : nullptr;
        if (!file) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found",
                                        uri ? uri : path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The files are part of the executable: the stream reads them in place.
        GObjectPtr<GInputStream> stream(
            g_memory_input_stream_new_from_data(file->body.data(), file->body.size(), nullptr));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->body.size())));
        // Setting the headers replaces all of them, the content type included: both go together.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type",
                                     std::string(file->media_type).c_str());
        soup_message_headers_replace(headers, "Content-Security-Policy",
                                     std::string(page.csp).c_str());
        soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(),
                                                    std::string(file->media_type).c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    Options options_;
    bool automation_;
    std::string opened_log_;
    std::string notified_log_;
    MailBurst burst_;
    guint burst_timer_ = 0;
    std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> ucm_;
    GtkWidget* window_ = nullptr;   // owned by the application
    GtkWidget* box_ = nullptr;      // owned by the window
    WebKitWebView* view_ = nullptr; // owned by the window
    std::unique_ptr<Core> core_;
    // Starts the core; joined before the window's state goes.
    std::thread starter_;
    struct WaitingCall {
        std::string command;
        util::Json args;
        Respond respond;
    };
    std::vector<WaitingCall> waiting_calls_;
    std::shared_ptr<HttpServer> http_;
    std::uint64_t subscription_ = 0;
};

} // namespace

int run_window(const Options& options, int argc, char** argv) {
    saved_arguments().assign(argv, argv + argc);
    const char* automation = std::getenv("QUILLMERE_AUTOMATION");
    Shell shell(options, automation && std::string_view(automation) == "1");
    return shell.run();
}

} // namespace quillmere::app::desktop
