// The API's route table and its OpenAPI document name the same routes; the wait for a message,
// parked and woken, on a runtime the test drives itself.
#include "app/http_api.hpp"

#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>

namespace quillmere::app {
namespace {

TEST(HttpApi, DocumentListsExactlyTheRoutes) {
    const auto doc = util::Json::parse(http_api::openapi_document(), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> documented;
    for (const auto& [path, operations] : doc["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            std::string upper = method;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            documented.push_back(upper + " " + path);
        }
    auto served = http_api::routes();
    std::sort(documented.begin(), documented.end());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(documented, served);
}

// One thread, the test's own: settle() runs everything that can run now, so after it a wait that
// has not answered is parked on its timer, not late.
class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        inbox_ = db_->get_or_create_default_inbox().value().id;
    }

    void settle() {
        runtime_.restart();
        runtime_.poll();
    }

    // A wait started on the runtime; its answer lands in the returned slot.
    std::shared_ptr<std::optional<http_api::Response>> wait(const std::string& target) {
        auto answer = std::make_shared<std::optional<http_api::Response>>();
        auto request =
            std::make_shared<http_api::Request>(boost::beast::http::verb::get, target, 11);
        boost::asio::co_spawn(
            runtime_,
            [this, request]() -> boost::asio::awaitable<http_api::Response> {
                // Named: g++ 12 destroys a temporary inside a co_await expression twice.
                http_api::Context context{db_, waiters_};
                auto call = http_api::handle(context, *request);
                co_return co_await std::move(call);
            },
            [answer](std::exception_ptr, http_api::Response response) {
                *answer = std::move(response);
            });
        return answer;
    }

    // A message stored and announced as the pipeline does.
    std::string deliver(const std::string& to, const std::string& subject) {
        db::NewEmail email;
        email.inbox_id = inbox_;
        email.from_address = "app@site.test";
        email.to_addresses = "[\"" + to + "\"]";
        email.subject = subject;
        email.raw_source = "Subject: " + subject + "\r\n\r\n";
        email.received_at = ++now_;
        const auto id = db_->insert_email(email).value();
        events_->emit("new-email", util::Json{{"email_id", id}, {"inbox_id", inbox_}});
        return id;
    }

    static std::string subject_of(const http_api::Response& response) {
        return util::Json::parse(response.body(), nullptr, false).value("subject", "?");
    }

    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::string inbox_;
    std::int64_t now_ = 1'700'000'000;
    boost::asio::io_context runtime_;
    std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
    std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>(events_);
};

TEST_F(WaitTest, AParkedWaitIsAnsweredByTheFirstMatchingMailOnly) {
    auto answer = wait("/api/v1/messages/wait?query=to:new@user.test&timeout=60");
    settle();
    ASSERT_FALSE(*answer) << "answered with nothing stored";
    EXPECT_EQ(waiters_->count(), 1u);
    // Mail to someone else wakes the wait, which looks and parks again.
    deliver("other@user.test", "Decoy");
    settle();
    EXPECT_FALSE(*answer) << "answered by mail that does not match";
    EXPECT_EQ(waiters_->count(), 1u);
    deliver("new@user.test", "Confirm your account");
    settle();
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->result_int(), 200u);
    EXPECT_EQ(subject_of(**answer), "Confirm your account");
    EXPECT_EQ(waiters_->count(), 0u) << "an answered wait is forgotten";
}

TEST_F(WaitTest, ManyParkedWaitsAreAllAnsweredByOneMail) {
    std::vector<std::shared_ptr<std::optional<http_api::Response>>> answers;
    for (int i = 0; i < 50; ++i)
        answers.push_back(wait("/api/v1/messages/wait?query=subject:Crowd&timeout=60"));
    settle();
    EXPECT_EQ(waiters_->count(), 50u);
    deliver("crowd@user.test", "Crowd");
    settle();
    for (const auto& answer : answers) {
        ASSERT_TRUE(*answer);
        EXPECT_EQ(subject_of(**answer), "Crowd");
    }
    EXPECT_EQ(waiters_->count(), 0u);
}

TEST_F(WaitTest, SinceSkipsWhatCameBeforeAndTheTimeOutEndsTheWait) {
    const auto first = deliver("dev@user.test", "Step 1");
    deliver("dev@user.test", "Step 2");
    deliver("dev@user.test", "Step 3");
    // Without since, the newest match at once; with it, the oldest after it.
    auto newest = wait("/api/v1/messages/wait?query=to:dev@user.test&timeout=0");
    auto next = wait("/api/v1/messages/wait?query=to:dev@user.test&timeout=0&since=" + first);
    settle();
    ASSERT_TRUE(*newest && *next);
    EXPECT_EQ(subject_of(**newest), "Step 3");
    EXPECT_EQ(subject_of(**next), "Step 2");

    // Past the last: it parks, and its time-out answers 408.
    auto none = wait("/api/v1/messages/wait?query=subject:Step&timeout=0.2&since=" +
                     std::to_string(now_ + 1000));
    settle();
    ASSERT_FALSE(*none);
    runtime_.restart();
    runtime_.run(); // until the time-out
    ASSERT_TRUE(*none);
    EXPECT_EQ((*none)->result_int(), 408u);
    EXPECT_EQ((*none)->body(), R"({"error":"no matching message within 0.2 s"})");
    EXPECT_EQ(waiters_->count(), 0u);
}

} // namespace
} // namespace quillmere::app
