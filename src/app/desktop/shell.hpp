// Inside the desktop window: the Shell that owns the GTK application, the web view and the core,
// whose parts live in window.cpp, menu.cpp, page_bridge.cpp, navigation.cpp and notifications.cpp.
#pragma once

#include "app/core.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/ui_queue.hpp"
#include "app/http_server.hpp"
#include "app/startup.hpp"
#include "util/json.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::app::desktop {

template <typename T> struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFree>;

class Shell {
public:
    Shell(const Options& options, bool automation);
    ~Shell();

    int run();

private:
    // Start-up order and the window (window.cpp).
    void activate();
    void create_context();
    void automation_started(WebKitAutomationSession* session);
    void create_window();
    void serve_api();
    void setup();
    void core_ready(std::unique_ptr<Core> core);

    // The application menu (menu.cpp).
    void install_menu();
    void add_actions();
    void edit(const char* command);
    void show_about();

    // New-mail notifications (notifications.cpp).
    void mail_arrived();
    void arm_burst_timer();
    void burst_due();
    void mail_seen();

    // The channel between the page and the program (page_bridge.cpp).
    using Respond = std::move_only_function<void(const Reply&)>;
    void create_content_manager();
    bool page_is_ours() const;
    static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data);
    void dispatch(std::string command, util::Json args, Respond respond);
    static gboolean on_open(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data);
    void forward_events();
    void answer_waiting_calls();

    // What the page loads and where it may go (navigation.cpp).
    void register_page_scheme();
    void handle_downloads();
    void open_external(const std::string& link);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data);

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

} // namespace quillmere::app::desktop
