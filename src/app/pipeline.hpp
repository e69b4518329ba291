// The single consumer of the capture queue: store, acknowledge, announce, then start the optional
// checks.
#pragma once

#include "app/bridge.hpp"
#include "checker/link_checker.hpp"
#include "db/database.hpp"
#include "smtp/queue.hpp"
#include "spam/spam_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::app {

// Where the pipeline starts a stored message's checks.
struct Checks {
    // Link checks run as tasks on the pipeline's executor, within links.scope when it has one.
    checker::Options links;
    // Spam checks go to this pool; without one they are skipped, with a warning.
    std::shared_ptr<spam::CheckPool> spam;
};

// Runs until the queue has ended and is drained. Takes whatever is queued (up to a bound) as one
// batch, in queue order: parses each record, stores the batch in one transaction together with
// the retention that it makes due, and only then tells each record's session whether it was
// stored, emits "new-email" per stored message, and starts its link and spam checks as the
// settings read for each message say. max_messages, when given, replaces the retention_max_emails setting for this run.
boost::asio::awaitable<void> run_pipeline(std::shared_ptr<EventBus> events,
                                          std::shared_ptr<db::Database> db,
                                          smtp::MessageReceiver receiver,
                                          Checks checks = {},
                                          std::optional<std::int64_t> max_messages = {});

// Applies the retention settings (or max_messages instead of retention_max_emails) as of `now`:
// "0", an absent key or text that is not a whole number means no limit. The number deleted.
std::expected<std::uint64_t, std::string>
apply_retention(db::Database& db, std::optional<std::int64_t> max_messages, std::int64_t now);

} // namespace quillmere::app
