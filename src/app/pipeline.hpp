// The single consumer of the capture queue: store, announce, then start the optional checks.
#pragma once

#include "app/bridge.hpp"
#include "checker/link_checker.hpp"
#include "db/database.hpp"
#include "smtp/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmere::app {

// Runs until the queue has ended and is drained. One message at a time, in queue order: process,
// emit "new-email", then start the link check (a detached task on this executor) and the spam
// check (a detached thread) as the settings read for this message say.
boost::asio::awaitable<void> run_pipeline(std::shared_ptr<EventBus> events,
                                          std::shared_ptr<db::Database> db,
                                          smtp::MessageReceiver receiver,
                                          checker::Options link_options = {});

} // namespace quillmere::app
