// The pipeline between the capture queue and the store: order, events and the check switches.
#include "app/pipeline.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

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

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        events_ = std::make_shared<EventBus>();
        events_->subscribe([this](std::string_view name, const util::Json& payload) {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::string(name) + " " + util::dump_json(payload));
        });
        auto [sender, receiver] = smtp::make_message_queue(runtime_.get_executor());
        sender_.emplace(std::move(sender));
        checker::Options fast;
        fast.timeout = std::chrono::milliseconds(2000);
        done_ = asio::co_spawn(runtime_, run_pipeline(events_, db_, std::move(receiver), fast),
                               asio::use_future);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { runtime_.run(); });
    }

    void TearDown() override {
        sender_.reset();
        // The queue ends with its last sender, and the pipeline with it.
        EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }

    void send(smtp::RawSmtpMessage m) {
        auto sent = asio::co_spawn(runtime_, sender_->send(std::move(m)), asio::use_future).get();
        ASSERT_TRUE(sent) << sent.error();
    }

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

    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<EventBus> events_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    asio::io_context runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
    std::optional<smtp::MessageSender> sender_;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

TEST_F(PipelineTest, StoresAndAnnouncesInQueueOrderAndSkipsWhatCannotBeParsed) {
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));
    send(message("one"));
    send({"x@example.com", {"y@example.com"}, ""});
    send(message("two"));
    send(message("three"));
    const auto seen = wait_for_events(3);
    ASSERT_EQ(seen.size(), 3u);

    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 3u);
    // Newest first in the list; the events came oldest first.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& email = stored[2 - i];
        EXPECT_EQ(seen[i], "new-email {\"email_id\":\"" + email.id + "\",\"inbox_id\":\"" +
                               email.inbox_id + "\"}");
    }
    EXPECT_EQ(stored[2].subject, "one");
    EXPECT_EQ(stored[1].subject, "two");
    EXPECT_EQ(stored[0].subject, "three");
}

TEST_F(PipelineTest, LinkCheckSwitchIsReadPerMessage) {
    const std::string body = "See http://unreachable.invalid/x\r\n";
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "TRUE"));
    send(message("off", body));
    wait_for_events(1);
    // Without the key, checking is on.
    testing::RawSqlite(dir_ / "quillmere.db")
        .exec("DELETE FROM settings WHERE key = 'link_check_enabled'");
    send(message("on", body));
    const auto seen = wait_for_events(2);
    ASSERT_EQ(seen.size(), 2u);
    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    const auto& on = stored[0];
    const auto& off = stored[1];
    ASSERT_TRUE(eventually([&] { return db_->get_link_checks(on.id).value()[0].status != "pending"; }));
    EXPECT_EQ(db_->get_link_checks(on.id).value()[0].status, "dns_error");
    EXPECT_EQ(db_->get_link_checks(off.id).value()[0].status, "pending");
}

TEST_F(PipelineTest, SpamCheckRunsOnlyForExactlyTrue) {
    // A stand-in spamc on PATH that scores everything 7.5.
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    testing::write_file(bin / "spamc", "#!/bin/sh\ncat >/dev/null\necho '7.5/5.0'\necho 'report'\n");
    chmod((bin / "spamc").c_str(), 0755);
    const std::string saved_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ASSERT_TRUE(db_->set_setting("link_check_enabled", "false"));

    ASSERT_TRUE(db_->set_setting("spam_check_enabled", "True"));
    send(message("capital"));
    wait_for_events(1);
    ASSERT_TRUE(db_->set_setting("spam_check_enabled", "true"));
    send(message("exact"));
    wait_for_events(2);
    const auto stored = db_->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_TRUE(eventually([&] { return db_->get_email(stored[0].id).value()->spam_score.has_value(); }));
    EXPECT_EQ(*db_->get_email(stored[0].id).value()->spam_score, 7.5);
    EXPECT_FALSE(db_->get_email(stored[1].id).value()->spam_score.has_value());
    setenv("PATH", saved_path.c_str(), 1);
}

} // namespace
} // namespace quillmere::app
