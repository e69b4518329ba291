// The window's side of new-mail notifications: a burst timed on the main loop, then one
// notification posted through the application (or a line in the test log), withdrawn when seen.
#include "app/desktop/shell.hpp"
#include "util/build_info.hpp"

#include <chrono>
#include <fstream>

namespace quillmere::app::desktop {

// New mail while the window is not in front is told once per burst, as mail clients do.
void Shell::mail_arrived() {
    if (gtk_window_is_active(GTK_WINDOW(window_)))
        return;
    if (burst_.add(MailBurst::Clock::now()))
        arm_burst_timer();
}

void Shell::arm_burst_timer() {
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

void Shell::burst_due() {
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

void Shell::mail_seen() {
    burst_.seen();
    if (burst_timer_) {
        g_source_remove(burst_timer_);
        burst_timer_ = 0;
    }
    if (notified_log_.empty())
        g_application_withdraw_notification(G_APPLICATION(app_.get()), "new-mail");
}

} // namespace quillmere::app::desktop
