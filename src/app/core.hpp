// What both the headless server and the desktop window run on: the opened store, the runtime with
// its capture server and pipeline, the command bridge and the event bus.
#pragma once

#include "app/bridge.hpp"
#include "app/startup.hpp"
#include "checker/link_checker.hpp"
#include "db/database.hpp"
#include "smtp/server.hpp"
#include "spam/spam_check.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::app {

// A fatal start: the text the program writes ("Failed to open database") and the cause.
struct Fatal {
    std::string text;
    std::string cause;
};

class Core {
public:
    // The setup step: data directory, database, default inbox, listen address, capture server,
    // pipeline, and the runtime's threads. Synchronous commands go to `sync`.
    static std::expected<std::unique_ptr<Core>, Fatal> start(const Options& options, SyncDispatcher sync);
    // shutdown(), then the runtime's threads end.
    ~Core();

    // The orderly end, before exit or a restart: the capture server stops accepting and ends its
    // sessions (those in the middle of a message may finish within a few seconds), the pipeline
    // stores everything queued, then the link checks are cancelled and the spam checks stopped.
    // Blocks; call it from a thread that is not the runtime's. Later calls return at once.
    void shutdown();

    const std::shared_ptr<db::Database>& db() const { return db_; }
    const std::shared_ptr<EventBus>& events() const { return events_; }
    const std::shared_ptr<Bridge>& bridge() const { return bridge_; }
    boost::asio::any_io_executor runtime() { return runtime_.get_executor(); }
    // Where the capture server's listener of that kind listens, once it has bound; waits up to
    // two seconds for it. None for a listener that is off or could not be bound.
    std::optional<boost::asio::ip::tcp::endpoint>
    smtp_endpoint(smtp::Security security = smtp::Security::plain) const;
    // Whether the capture server has a listener of that kind (the TLS ones may be off).
    bool has_smtp_listener(smtp::Security security) const {
        return std::ranges::find(listeners_, security) != listeners_.end();
    }

private:
    Core();

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<EventBus> events_;
    std::shared_ptr<Bridge> bridge_;
    boost::asio::io_context runtime_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<smtp::SmtpServer> smtp_;
    std::shared_ptr<std::atomic<bool>> smtp_failed_;
    // The kinds of the capture server's listeners, in its order.
    std::vector<smtp::Security> listeners_;
    std::shared_ptr<checker::Scope> link_checks_;
    std::shared_ptr<spam::CheckPool> spam_checks_;
    // Set when the pipeline has stored the last record of the ended queue.
    std::shared_ptr<struct PipelineEnd> pipeline_end_;
    bool shut_down_ = false;
    std::vector<std::thread> workers_;
};

} // namespace quillmere::app
