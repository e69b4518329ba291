// The incoming message pipeline.
#include "app/pipeline.hpp"

#include "email/processor.hpp"
#include "spam/spam_check.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quillmere::app {
namespace {

// The stored text, or nothing when the key is absent or cannot be read.
std::optional<std::string> setting(db::Database& db, std::string_view key) {
    auto value = db.get_setting(key);
    return value ? *value : std::nullopt;
}

boost::asio::awaitable<void> check_links(std::shared_ptr<db::Database> db, std::string email_id,
                                         checker::Options options) {
    const bool get_fallback = setting(*db, "link_check_get_fallback") == "true";
    // A named checker: g++ 12 destroys temporaries inside a co_await expression twice.
    checker::LinkChecker link_checker(std::move(db), std::move(options));
    co_await link_checker.check_email_links(std::move(email_id), get_fallback);
}

} // namespace

boost::asio::awaitable<void> run_pipeline(std::shared_ptr<EventBus> events,
                                          std::shared_ptr<db::Database> db,
                                          smtp::MessageReceiver receiver,
                                          checker::Options link_options) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // Awaited in a statement of its own: g++ 12 miscompiles co_await inside a condition.
        auto message = co_await receiver.receive();
        if (!message)
            break;
        log::lib().info("Received email from SMTP");
        auto processed = email::EmailProcessor::process(*db, *message);
        if (!processed) {
            log::lib().error("Failed to process email: {}", processed.error());
            continue;
        }
        log::lib().info("Stored email {} in inbox {}", processed->email_id, processed->inbox_id);
        util::Json payload = util::Json::object();
        payload["email_id"] = processed->email_id;
        payload["inbox_id"] = processed->inbox_id;
        events->emit("new-email", payload);

        // The link check is on unless switched off; the spam check is off unless switched on.
        const auto links = setting(*db, "link_check_enabled");
        if (!links || *links == "true")
            boost::asio::co_spawn(executor, check_links(db, processed->email_id, link_options),
                                  boost::asio::detached);
        if (setting(*db, "spam_check_enabled") == "true")
            spam::start_check(db, processed->email_id, std::move(message->data));
    }
}

} // namespace quillmere::app
