// The wording and timing of the window's new-mail notifications.
#include "app/desktop/notify.hpp"

#include <algorithm>

namespace quillmere::app::desktop {

std::string new_mail_text(int count) {
    return std::to_string(count) + (count == 1 ? " new message" : " new messages");
}

// Later messages in a running burst only move last_, so the caller keeps its one timer.
bool MailBurst::add(Clock::time_point now) {
    ++unseen_;
    last_ = now;
    if (started_)
        return false;
    started_ = now;
    return true;
}

std::optional<MailBurst::Clock::duration> MailBurst::due(Clock::time_point now) const {
    if (!started_)
        return std::nullopt;
    // Messages at 0 s and 1 s give min(2.5 s, 10 s) = 2.5 s; with one per second the burst never
    // goes quiet, so the 10 s cap ends it.
    const auto end = std::min(last_ + quiet, *started_ + longest);
    return std::max(end - now, Clock::duration::zero());
}

std::string MailBurst::finish() {
    // unseen_ is kept, so the next burst's text counts these messages too, until seen() clears it.
    started_.reset();
    return new_mail_text(unseen_);
}

void MailBurst::seen() {
    unseen_ = 0;
    started_.reset();
}

} // namespace quillmere::app::desktop
