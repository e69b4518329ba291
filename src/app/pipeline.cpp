// The incoming message pipeline: whatever is queued is parsed, then stored in one transaction,
// then each stored message is acknowledged to its session, announced and checked.
#include "app/pipeline.hpp"

#include "email/processor.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

namespace quillmere::app {
namespace {

// A batch's bounds: enough records that one commit serves many sessions, few enough bytes that
// the store's lock is never held long for the page's commands.
constexpr std::size_t batch_records = 256;
constexpr std::size_t batch_bytes = 8 * 1024 * 1024;

// The stored text, or nothing when the key is absent or cannot be read.
std::optional<std::string> setting(db::Database& db, std::string_view key) {
    auto value = db.get_setting(key);
    return value ? *value : std::nullopt;
}

// A retention setting: a whole number of at least 1 is a limit; "0", an absent key or any other
// text means no limit, so that a garbled setting never deletes mail.
std::int64_t retention_limit(db::Database& db, std::string_view key) {
    const auto text = setting(db, key);
    if (!text)
        return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value < 0)
        return 0;
    return value;
}

boost::asio::awaitable<void> check_links(std::shared_ptr<db::Database> db, std::string email_id,
                                         checker::Options options) {
    const bool get_fallback = setting(*db, "link_check_get_fallback") == "true";
    // A named checker: g++ 12 destroys temporaries inside a co_await expression twice.
    checker::LinkChecker link_checker(std::move(db), std::move(options));
    co_await link_checker.check_email_links(std::move(email_id), get_fallback);
}

struct Entry {
    smtp::QueuedMessage queued;
    std::expected<email::ParsedEmail, std::string> parsed;
    std::expected<email::Processed, std::string> outcome = std::unexpected(std::string());
};

// Stores every parsed entry of the batch in one transaction, each message in a savepoint of its
// own so that one that fails costs only itself. Should the commit fail, nothing of the batch was
// kept, and each message is stored again in a transaction of its own.
void store_batch(db::Database& db, std::vector<Entry>& batch,
                 std::optional<std::int64_t> max_messages) {
    const std::int64_t now = util::unix_now();
    auto store_each = [&] {
        for (Entry& entry : batch)
            if (entry.parsed)
                entry.outcome = email::EmailProcessor::store(db, *entry.parsed, now);
    };
    auto committed = db.transaction([&]() -> db::Result<void> {
        store_each();
        // Retention goes in the same transaction, so the store never holds more than its limit.
        if (auto retired = apply_retention(db, max_messages, now); !retired)
            log::lib().warn("Failed to apply retention: {}", retired.error());
        return {};
    });
    if (committed)
        return;
    log::lib().warn("Failed to commit a batch of {} messages: {}", batch.size(),
                    committed.error().message);
    store_each();
}

} // namespace

std::expected<std::uint64_t, std::string>
apply_retention(db::Database& db, std::optional<std::int64_t> max_messages, std::int64_t now) {
    const std::int64_t max_emails =
        max_messages ? *max_messages : retention_limit(db, "retention_max_emails");
    const std::int64_t max_days = retention_limit(db, "retention_max_days");
    auto deleted = db.apply_retention(max_emails, max_days, now);
    if (!deleted)
        return std::unexpected(deleted.error().message);
    return *deleted;
}

boost::asio::awaitable<void> run_pipeline(std::shared_ptr<EventBus> events,
                                          std::shared_ptr<db::Database> db,
                                          smtp::MessageReceiver receiver,
                                          Checks checks,
                                          std::optional<std::int64_t> max_messages) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // Awaited in a statement of its own: g++ 12 miscompiles co_await inside a condition.
        auto first = co_await receiver.receive();
        if (!first)
            break;
        // Whatever else is queued already joins this batch; nothing waits for more to come.
        std::vector<Entry> batch;
        std::size_t bytes = first->message.data.size();
        batch.push_back(Entry{std::move(*first), {}});
        while (batch.size() < batch_records && bytes < batch_bytes) {
            auto next = receiver.try_receive();
            if (!next)
                break;
            bytes += next->message.data.size();
            batch.push_back(Entry{std::move(*next), {}});
        }
        // Parsing takes no lock; only storing holds the store.
        for (Entry& entry : batch) {
            log::lib().info("Received email from SMTP");
            entry.parsed = email::EmailProcessor::parse(entry.queued.message);
            if (!entry.parsed)
                entry.outcome = std::unexpected(entry.parsed.error());
        }
        store_batch(*db, batch, max_messages);

        for (Entry& entry : batch) {
            if (!entry.outcome) {
                log::lib().error("Failed to process email: {}", entry.outcome.error());
                entry.queued.receipt.resolve(false);
                continue;
            }
            const email::Processed& processed = *entry.outcome;
            // The link check is on unless switched off; the spam check is off unless switched on.
            // Read before the sender hears "stored", so that a setting changed after that reply
            // applies to later messages only.
            const auto links = setting(*db, "link_check_enabled");
            const bool check_links_now = !links || *links == "true";
            const bool check_spam_now = setting(*db, "spam_check_enabled") == "true";
            // Committed: the session may now say "250", and the page can read the message.
            entry.queued.receipt.resolve(true);
            log::lib().info("Stored email {} in inbox {}", processed.email_id, processed.inbox_id);
            util::Json payload = util::Json::object();
            payload["email_id"] = processed.email_id;
            payload["inbox_id"] = processed.inbox_id;
            events->emit("new-email", payload);

            if (check_links_now)
                boost::asio::co_spawn(executor,
                                      check_links(db, processed.email_id, checks.links),
                                      boost::asio::detached);
            if (check_spam_now && checks.spam)
                checks.spam->submit(db, processed.email_id, std::move(entry.queued.message.data));
            else if (check_spam_now)
                log::spam().warn("SpamAssassin check of {} skipped: no checks run here",
                                 processed.email_id);
        }
    }
}

} // namespace quillmere::app
