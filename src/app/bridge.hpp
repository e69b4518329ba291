// The command bridge between the page and the program, independent of how calls travel: the
// command table, argument decoding, where each command runs, and the event bus.
#pragma once

#include "checker/link_checker.hpp"
#include "commands/smtp_status.hpp"
#include "db/database.hpp"
#include "util/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere::app {

// A command's JSON result, or the error text the page receives as the rejection.
using Reply = std::expected<util::Json, std::string>;

// Events fan out to every connected transport. Emitting never blocks: listeners only queue.
class EventBus {
public:
    using Listener = std::function<void(std::string_view name, const util::Json& payload)>;

    // Returns a token for `unsubscribe`.
    std::uint64_t subscribe(Listener listener);
    void unsubscribe(std::uint64_t token);
    void emit(std::string_view name, const util::Json& payload);

private:
    std::mutex mutex_;
    std::uint64_t next_token_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
};

// Runs a piece of work on the executor of the synchronous commands: the UI thread in the desktop
// window, a strand in headless mode. Work given to it runs one at a time in the order given.
using SyncDispatcher = std::function<void(std::move_only_function<void()>)>;

class Bridge {
public:
    Bridge(std::shared_ptr<db::Database> db, std::shared_ptr<EventBus> events,
           boost::asio::any_io_executor runtime, SyncDispatcher sync);

    // How the commands' link checks run, and what runs before the program restarts into an
    // update. Set before the first call.
    void set_lifecycle(checker::Options links, std::function<void()> before_restart);

    bool knows(std::string_view command) const;

    // The store the commands work on, for the HTTP API's own command layer.
    const std::shared_ptr<db::Database>& db() const { return db_; }

    // Decodes and runs one call; `reply` is called exactly once, from the thread that ran the
    // command. An unknown command is rejected with "unknown command ...".
    void invoke(std::string command, util::Json args, std::move_only_function<void(Reply)> reply);

    // The same, awaited from a coroutine; resumes on the awaiting coroutine's executor.
    boost::asio::awaitable<Reply> call(std::string command, util::Json args);

    // What "get_smtp_status" answers; each change is emitted as "smtp-status".
    const std::shared_ptr<commands::SmtpStatusBoard>& smtp_status() const { return smtp_status_; }

private:
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<EventBus> events_;
    boost::asio::any_io_executor runtime_;
    SyncDispatcher sync_;
    // Sanitising a message's HTML: on the runtime, one at a time, so that a hostile mail keeps
    // neither the synchronous commands nor more than one runtime thread waiting. (Not an Asio
    // strand: the bridge outlives the runtime, and a strand must not.)
    struct Worker;
    std::shared_ptr<Worker> worker_;
    checker::Options links_;
    std::function<void()> before_restart_;
    std::shared_ptr<commands::SmtpStatusBoard> smtp_status_;
};

} // namespace quillmere::app
