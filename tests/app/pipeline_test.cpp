// The pipeline between the capture queue and the store: order, events and the check switches.
#include "app/pipeline.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace quillmere::app {
namespace {

namespace asio = boost::asio;

smtp::RawSmtpMessage message(const std::string& subject, const std::string& body = "Hello\r\n") {
    return {"sender@example.com", {"to@example.com"},
            "Subject: " + subject + "\r\nTo: to@example.com\r\n\r\n" + body};
}

// Runs the pipeline on a two-thread io_context against a fresh database in a temporary directory,
// records every event as "name json" under a mutex, and feeds messages through the queue's sender
// half.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        events_ = std::make_shared<EventBus>();
        // The callback may run on either runtime thread, hence the lock; each event is stored as
        // its name, a space and the payload's JSON text, which is the form the tests compare
        // against.
        events_->subscribe([this](std::string_view name, const util::Json& payload) {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::string(name) + " " + util::dump_json(payload));
        });
        // The sender is kept in an optional so TearDown can destroy it, which closes the queue.
        auto [sender, receiver] = smtp::make_message_queue(runtime_.get_executor());
        sender_.emplace(std::move(sender));
        checker::Options fast;
        fast.timeout = std::chrono::milliseconds(2000);
        // done_ becomes ready when the pipeline coroutine returns; spam_ goes in alongside the
        // options, so the fixture can stop that same pool in TearDown.
        done_ = asio::co_spawn(runtime_,
                               run_pipeline(events_, db_, std::move(receiver), {fast, spam_}),
                               asio::use_future);
        // Two threads run the context so sends, the pipeline and event callbacks can interleave;
        // work_ keeps run() from returning while nothing is queued.
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { runtime_.run(); });
    }

    // Order matters: dropping the sender lets the pipeline finish, the spam pool is stopped next,
    // and releasing the work guard lets run() return so the joins can complete.
    void TearDown() override {
        sender_.reset();
        // The queue ends with its last sender, and the pipeline with it.
        EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        spam_->stop();
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }

    // Completes once the pipeline has said whether the message was stored.
    std::future<std::expected<void, std::string>> start_send(smtp::RawSmtpMessage m) {
        return asio::co_spawn(runtime_, sender_->send(std::move(m)), asio::use_future);
    }

    void send(smtp::RawSmtpMessage m) {
        // Blocks until the pipeline has answered for this message, so the next send starts only
        // after this one is settled.
        auto sent = start_send(std::move(m)).get();
        ASSERT_TRUE(sent) << sent.error();
    }

    // Polls every 10 ms for about ten seconds; on timeout it returns whatever was seen, so the
    // caller's size check reports the shortfall instead of hanging.
    std::vector<std::string> wait_for_events(std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (seen_.size() >= count)
                    return seen_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Polls until `done` holds or ten seconds pass.
    template <typename F> bool eventually(F done) {
        for (int i = 0; i < 1000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The fixture reopens the database by this same path through RawSqlite to add triggers, delete
    // settings and count rows.
    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<EventBus> events_;
    std::shared_ptr<spam::CheckPool> spam_ = std::make_shared<spam::CheckPool>();
    std::mutex mutex_;
    std::vector<std::string> seen_;
    asio::io_context runtime_;
    // Declared after runtime_ because its initializer uses runtime_, and members initialize in
    // declaration order.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
    std::optional<smtp::MessageSender> sender_;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

TEST_F(PipelineTest, StoresAndAnnouncesInQueueOrderAndSkipsWhatCannotBeParsed) {
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));
    send(message("one"));
    // An empty raw message cannot be parsed, so the sender is told "not stored", and no row or
    // event results; three events and three rows remain.
    EXPECT_EQ(start_send({"x@example.com", {"y@example.com"}, ""}).get(),
              std::unexpected(std::string("not stored")));
    send(message("two"));
    send(message("three"));
    const auto seen = wait_for_events(3);
    ASSERT_EQ(seen.size(), 3u);

    // All rows, newest first, as the subject checks below confirm.
    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 3u);
    // Newest first in the list; the events came oldest first.
    for (std::size_t i = 0; i < 3; ++i) {
        // Event i matches list position 2 - i, so the first event (i = 0) pairs with stored[2],
        // the oldest row "one".
        const auto& email = stored[2 - i];
        EXPECT_EQ(seen[i], "new-email {\"email_id\":\"" + email.id + "\",\"inbox_id\":\"" +
                               email.inbox_id + "\"}");
    }
    EXPECT_EQ(stored[2].subject, "one");
    EXPECT_EQ(stored[1].subject, "two");
    EXPECT_EQ(stored[0].subject, "three");
}

// Forty sends are started without waiting, so several can be queued at once; a trigger makes the
// insert for subject "bad" abort.
TEST_F(PipelineTest, WhatIsQueuedTogetherIsStoredTogetherAndOneBadMessageFailsAlone) {
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));
    testing::RawSqlite raw(dir_ / "quillmere.db");
    // Only message 17 carries the subject "bad", so only its insert is refused; the other 39 must
    // still commit.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON email WHEN NEW.subject = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    constexpr int count = 40;
    std::vector<std::future<std::expected<void, std::string>>> sends;
    // Each body carries one distinct URL, so each stored email should own exactly one link_check
    // row.
    for (int i = 0; i < count; ++i)
        sends.push_back(start_send(message(i == 17 ? "bad" : "m" + std::to_string(i),
                                           "See https://example.com/" + std::to_string(i) +
                                               "\r\n")));
    int stored = 0;
    for (int i = 0; i < count; ++i) {
        // Futures are read in send order whatever order they finish in; SCOPED_TRACE tags any
        // failure with its index.
        auto sent = sends[i].get();
        SCOPED_TRACE(i);
        if (i == 17) {
            EXPECT_EQ(sent, std::unexpected(std::string("not stored")));
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        ++stored;
    }
    // Every acknowledged message is readable whole, with its link row; the refused one left
    // nothing behind.
    const auto seen = wait_for_events(stored);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(stored));
    const auto rows = db_->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(stored));
    for (const auto& row : rows) {
        EXPECT_NE(row.subject, "bad");
        EXPECT_EQ(db_->get_link_checks(row.id).value().size(), 1u) << row.subject;
    }
    // 39 link rows means the refused message's link row did not survive its failed insert.
    EXPECT_EQ(raw.count_rows("link_check"), stored);
    EXPECT_EQ(db_->total_email_count().value(), stored);
    // Events in the order of the rows, which is queue order.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_NE(seen[i].find(rows[rows.size() - 1 - i].id), std::string::npos) << i;
}

TEST_F(PipelineTest, RetentionDeletesTheOldestInTheTransactionThatExceedsIt) {
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));
    const auto inbox = db_->get_or_create_default_inbox().value();
    // Two messages stored long ago, one of them with a file and a link.
    db::NewEmail old;
    old.inbox_id = inbox.id;
    old.raw_source = "Subject: old\r\n\r\n";
    old.subject = "old";
    // "old" is nine days old and "older" eleven, straddling the ten-day limit used below.
    old.received_at = util::unix_now() - 9 * 86400;
    const auto old_id = db_->insert_email(old).value();
    ASSERT_TRUE(db_->insert_attachment(old_id, "a.txt", "text/plain", "x"));
    ASSERT_TRUE(db_->insert_link_checks(old_id, {"https://example.com/old"}));
    old.subject = "older";
    old.received_at -= 2 * 86400;
    db_->insert_email(old).value();

    struct Case {
        const char* max_emails;
        const char* max_days;
        std::vector<std::string> kept; // newest first, after one more message
    };
    // Trace: "0"/"0" keeps all three, so zero means no limit; unparsable and empty values keep all
    // four; ten days drops only "older"; a maximum of 2 keeps new3 and new2, dropping new1, new0
    // and old.
    const Case cases[] = {
        {"0", "0", {"new0", "old", "older"}},
        {"not a number", "", {"new1", "new0", "old", "older"}},
        {"0", "10", {"new2", "new1", "new0", "old"}},
        {"2", "0", {"new3", "new2"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.max_emails) + " / " + c.max_days);
        ASSERT_TRUE(db_->set_setting("retention_max_emails", c.max_emails));
        ASSERT_TRUE(db_->set_setting("retention_max_days", c.max_days));
        // n counts across cases, so each case adds one message on top of what the previous case
        // kept.
        send(message("new" + std::to_string(n++)));
        std::vector<std::string> subjects;
        const auto rows = db_->list_emails(std::nullopt, -1, 0).value();
        for (const auto& row : rows)
            subjects.push_back(row.subject);
        EXPECT_EQ(subjects, c.kept);
        EXPECT_EQ(db_->total_email_count().value(), static_cast<std::int64_t>(c.kept.size()));
    }
    testing::RawSqlite raw(dir_ / "quillmere.db");
    // Deleting "old" in the last case must take its attachment and link row with it, leaving both
    // tables empty.
    EXPECT_EQ(raw.count_rows("attachment"), 0);
    EXPECT_EQ(raw.count_rows("link_check"), 0);
}

TEST_F(PipelineTest, LinkCheckSwitchIsReadPerMessage) {
    const std::string body = "See http://unreachable.invalid/x\r\n";
    // "TRUE" does not turn checking on: this message's link is still pending at the end of the
    // test.
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "TRUE"));
    send(message("off", body));
    // Waits so the first message is handled under "TRUE" before the key is removed.
    wait_for_events(1);
    // Without the key, checking is on.
    testing::RawSqlite(dir_ / "quillmere.db")
        .exec("DELETE FROM settings WHERE key = 'link_check_enabled'");
    send(message("on", body));
    const auto seen = wait_for_events(2);
    ASSERT_EQ(seen.size(), 2u);
    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    // Newest first: stored[0] is "on" and stored[1] is "off".
    const auto& on = stored[0];
    const auto& off = stored[1];
    // The status starts as pending and changes later; names under .invalid never resolve, so the
    // result is dns_error.
    ASSERT_TRUE(eventually([&] { return db_->get_link_checks(on.id).value()[0].status != "pending"; }));
    EXPECT_EQ(db_->get_link_checks(on.id).value()[0].status, "dns_error");
    EXPECT_EQ(db_->get_link_checks(off.id).value()[0].status, "pending");
}

TEST_F(PipelineTest, SpamCheckRunsOnlyForExactlyTrue) {
    // A stand-in spamc on PATH that scores everything 7.5.
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    // The script discards its input and prints "7.5/5.0" followed by a report line; 7.5 is the
    // score the test expects to be stored.
    testing::write_file(bin / "spamc", "#!/bin/sh\ncat >/dev/null\necho '7.5/5.0'\necho 'report'\n");
    chmod((bin / "spamc").c_str(), 0755);
    const std::string saved_path = std::getenv("PATH");
    // Prepending bin makes this script the spamc found first; the saved PATH is put back at the
    // end.
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));

    // "True" must not enable the spam check; only the exact string "true" does, as the last two
    // assertions show.
    ASSERT_TRUE(db_->set_setting("spam_check_enabled", "True"));
    send(message("capital"));
    wait_for_events(1);
    ASSERT_TRUE(db_->set_setting("spam_check_enabled", "true"));
    send(message("exact"));
    wait_for_events(2);
    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 2u);
    // The score arrives after the email is stored, so the test polls; stored[0] is "exact", the
    // newer message.
    ASSERT_TRUE(eventually([&] { return db_->get_email(stored[0].id).value()->spam_score.has_value(); }));
    EXPECT_EQ(*db_->get_email(stored[0].id).value()->spam_score, 7.5);
    EXPECT_FALSE(db_->get_email(stored[1].id).value()->spam_score.has_value());
    setenv("PATH", saved_path.c_str(), 1);
}

} // namespace
} // namespace quillmere::app
