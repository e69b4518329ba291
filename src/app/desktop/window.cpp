// The desktop window and its start-up order: the window and the page's load first, the core on a
// thread of its own, then what needs the core. GTK and WebKit are touched on the main thread only.
#include "app/desktop/window.hpp"

#include "app/desktop/files.hpp"
#include "app/desktop/shell.hpp"
#include "app/page_assets.hpp"
#include "util/build_info.hpp"
#include "util/log.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::app::desktop {
namespace {

constexpr const char* automation_browser_name = "quillmere";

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

} // namespace

Shell::Shell(const Options& options, bool automation)
    : options_(options), automation_(automation) {
    if (automation_) {
        if (const char* log = std::getenv("QUILLMERE_OPENED_LOG"); log && *log)
            opened_log_ = log;
        if (const char* log = std::getenv("QUILLMERE_NOTIFIED_LOG"); log && *log)
            notified_log_ = log;
    }
}

Shell::~Shell() {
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

int Shell::run() {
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

void Shell::activate() {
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
void Shell::create_context() {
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

    register_page_scheme();
    handle_downloads();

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

void Shell::automation_started(WebKitAutomationSession* session) {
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

void Shell::create_window() {
    create_content_manager();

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

// Test suites reach a running window through the same HTTP API as the headless server, on
// loopback only, when the api_port setting names a port; without it nothing listens.
void Shell::serve_api() {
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

// The setup step, once the window exists. Opening the store, applying retention and
// starting the capture server run on a thread, so that the window's first frame and the
// page's load do not wait for them; the rest runs on the GTK thread once the core is up.
void Shell::setup() {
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

void Shell::core_ready(std::unique_ptr<Core> core) {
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

    forward_events();
    answer_waiting_calls();
}

int run_window(const Options& options, int argc, char** argv) {
    saved_arguments().assign(argv, argv + argc);
    const char* automation = std::getenv("QUILLMERE_AUTOMATION");
    Shell shell(options, automation && std::string_view(automation) == "1");
    return shell.run();
}

} // namespace quillmere::app::desktop
