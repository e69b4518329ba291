// When the window tells of new mail: one notification per burst while the window is not in
// front, as mail clients do, worded by count. No display needed, so it is tested on its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillmere::app::desktop {

// "1 new message", "12 new messages".
std::string new_mail_text(int count);

// Mail that arrived while the window was not in front. A burst is over once no message has come
// for `quiet`, or `longest` after its first message, so a steady trickle still gets told.
class MailBurst {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto quiet = std::chrono::milliseconds(1500);
    static constexpr auto longest = std::chrono::seconds(10);

    // One more message; true when it starts a burst (the caller then arms a timer for `due`).
    bool add(Clock::time_point now);
    // How long until the burst is over, or nothing when none is running.
    std::optional<Clock::duration> due(Clock::time_point now) const;
    // The burst is over: its text, counting every message since the window was last in front.
    std::string finish();
    // The window came to the front: everything so far has been seen.
    void seen();

private:
    int unseen_ = 0;
    std::optional<Clock::time_point> started_;
    Clock::time_point last_{};
};

} // namespace quillmere::app::desktop
