// New-mail notifications of the window: the wording and when a burst is over.
#include "app/desktop/notify.hpp"

#include <gtest/gtest.h>

namespace quillmere::app::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Notify, TextCountsMessages) {
    EXPECT_EQ(new_mail_text(1), "1 new message");
    EXPECT_EQ(new_mail_text(2), "2 new messages");
    EXPECT_EQ(new_mail_text(12), "12 new messages");
}

TEST(Notify, ABurstEndsWhenQuietOrTooLongAndCountsAllUnseenMail) {
    MailBurst burst;
    const auto t0 = MailBurst::Clock::time_point{} + 100s;
    EXPECT_FALSE(burst.due(t0));
    EXPECT_TRUE(burst.add(t0));
    EXPECT_FALSE(burst.add(t0 + 1s)); // the same burst: no second timer
    EXPECT_EQ(burst.due(t0 + 1s), MailBurst::quiet);
    EXPECT_EQ(burst.due(t0 + 3s), 0s);
    EXPECT_EQ(burst.finish(), "2 new messages");
    EXPECT_FALSE(burst.due(t0 + 3s));

    // A trickle one message a second never goes quiet; it is told after the longest wait.
    EXPECT_TRUE(burst.add(t0 + 20s));
    for (int i = 1; i <= 9; ++i)
        EXPECT_FALSE(burst.add(t0 + 20s + std::chrono::seconds(i)));
    EXPECT_EQ(burst.due(t0 + 29s), 1s);
    // Still unseen: the window was not in front, so the earlier two count too.
    EXPECT_EQ(burst.finish(), "12 new messages");

    burst.seen();
    EXPECT_TRUE(burst.add(t0 + 60s));
    EXPECT_EQ(burst.finish(), "1 new message");
}

} // namespace
} // namespace quillmere::app::desktop
