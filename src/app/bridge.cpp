// The command table, argument decoding and the event bus.
#include "app/bridge.hpp"

#include "commands/commands.hpp"
#include "commands/sanitize_html.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <map>

namespace quillmere::app {

// Each call gets a new token from a counter that only goes up, so tokens from one bus never repeat
// within a run.
std::uint64_t EventBus::subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    const auto token = next_token_++;
    // The listener is held by shared_ptr so that emit can copy the set out and still call a
    // listener that another thread unsubscribes meanwhile.
    listeners_.emplace(token, std::make_shared<Listener>(std::move(listener)));
    return token;
}

// An unknown or already removed token is ignored, because erasing a missing key from the map does
// nothing.
void EventBus::unsubscribe(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    listeners_.erase(token);
}

// Listeners are snapshotted under the lock. One added during an emit is not called by it, and one
// removed during it may still get this event.
void EventBus::emit(std::string_view name, const util::Json& payload) {
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, listener] : listeners_)
            targets.push_back(listener);
    }
    // Outside the lock, so a listener may unsubscribe itself.
    for (const auto& listener : targets)
        (*listener)(name, payload);
}

namespace {

// The JSON type of a value, as a rejection names it.
std::string describe(const util::Json& value) {
    // The default branch covers both integer kinds, signed and unsigned, so the page sees the same
    // word for either.
    switch (value.type()) {
    case util::Json::value_t::null:
        return "null";
    case util::Json::value_t::boolean:
        return "a boolean";
    case util::Json::value_t::string:
        return "a string";
    case util::Json::value_t::array:
        return "an array";
    case util::Json::value_t::object:
        return "an object";
    case util::Json::value_t::number_float:
        return "a fractional number";
    default:
        return "a number";
    }
}

// Reads the arguments of one call in the command's order; the first failure is the rejection.
class Args {
public:
    // Only references are kept: the command name and the JSON must outlive the Args, which is why
    // each caller builds Args next to what it refers to.
    Args(std::string_view command, const util::Json& args) : command_(command), args_(args) {}

    // The error names the command and key, e.g. {"id":5} for get_email gives get_email: argument
    // "id" must be a string, got a number.
    std::expected<std::string, std::string> text(const char* key) const {
        const util::Json* value = find(key);
        if (!value)
            return std::unexpected(fmt("missing required argument \"{}\"", key));
        if (!value->is_string())
            return std::unexpected(invalid(key, "a string", *value));
        return value->get<std::string>();
    }

    // An explicit null counts the same as a missing key, so the page may send either for "none".
    std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
        const util::Json* value = find(key);
        if (!value || value->is_null())
            return std::optional<std::string>{};
        if (!value->is_string())
            return std::unexpected(invalid(key, "a string", *value));
        return std::optional<std::string>(value->get<std::string>());
    }

    // Returns an empty optional for a missing key or null. An in-range integer of either sign is
    // accepted, and anything else is an error.
    std::expected<std::optional<std::int64_t>, std::string>
    optional_integer(const char* key) const {
        const util::Json* value = find(key);
        if (!value || value->is_null())
            return std::optional<std::int64_t>{};
        // For example, 9223372036854775808 arrives as unsigned, is one past the int64 maximum, and
        // is reported as out of range rather than wrapped.
        if (value->is_number_unsigned()) {
            const auto n = value->get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(out_of_range(key, std::to_string(n)));
            return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
        }
        if (value->is_number_integer())
            return std::optional<std::int64_t>(value->get<std::int64_t>());
        // A whole float with a magnitude of at least 9.2e18 is reported as out of range. Any other
        // float, even 1.0, falls through to the "got a fractional number" error.
        if (value->is_number_float()) {
            // The JSON reader turns integers too large even for 64 unsigned bits into doubles.
            const double d = value->get<double>();
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9.2e18)
                return std::unexpected(out_of_range(key, value->dump()));
        }
        return std::unexpected(invalid(key, "an integer", *value));
    }

private:
    // Arguments that are not an object, such as an array or null, act as if every key were
    // missing.
    const util::Json* find(const char* key) const {
        if (!args_.is_object())
            return nullptr;
        auto found = args_.find(key);
        return found == args_.end() ? nullptr : &*found;
    }

    // Builds "command: " plus the format, with each value replacing the next "{}" in turn.
    template <typename... T> std::string fmt(std::string_view format, const T&... values) const {
        std::string out(command_);
        out += ": ";
        std::size_t start = 0;
        for (const std::string& value : {std::string(values)...}) {
            const auto at = format.find("{}", start);
            out.append(format.substr(start, at - start)).append(value);
            start = at + 2;
        }
        out.append(format.substr(start));
        return out;
    }

    // For example, key "limit", wanted "an integer" and a string value give: argument "limit" must
    // be an integer, got a string.
    std::string invalid(const char* key, const char* wanted, const util::Json& got) const {
        return fmt("argument \"{}\" must be {}, got {}", key, wanted, describe(got));
    }

    std::string out_of_range(const char* key, const std::string& got) const {
        return fmt("argument \"{}\" must be an integer from -9223372036854775808 to "
                   "9223372036854775807, got {}",
                   key, got);
    }

    // This is a view into the caller's string, not a copy.
    std::string_view command_;
    const util::Json& args_;
};

// If decoding fails, the enclosing function returns the error at once; otherwise name holds the
// decoded value. Because the macro lines run in order, the first bad argument is the one reported.
#define QM_ARG(name, expr)                                                                         \
    auto name##_decoded = (expr);                                                                  \
    if (!name##_decoded)                                                                           \
        return std::unexpected(std::move(name##_decoded.error()));                                 \
    auto name = std::move(*name##_decoded)

using SyncCommand = Reply (*)(db::Database&, const Args&);
// Commands about the program's own state rather than the store.
using StatusCommand = Reply (*)(const commands::SmtpStatusBoard&);
// Asynchronous commands take their own copies of what they use: they outlive the call.
struct AsyncContext {
    // The database and bus are shared owners, so the running coroutine keeps both alive after
    // invoke returns.
    std::shared_ptr<db::Database> db;
    std::shared_ptr<EventBus> events;
    // The link-check options are copied at call time, so a later set_lifecycle does not change a
    // check already running.
    checker::Options links;
};
using AsyncCommand = boost::asio::awaitable<Reply> (*)(AsyncContext, util::Json);

// Each table entry sets exactly one pointer; invoke tries async, then worker, then status, then
// sync.
struct Command {
    SyncCommand sync = nullptr;
    AsyncCommand async = nullptr;
    StatusCommand status = nullptr;
    // Long work on the store's data that must not hold up the synchronous commands: runs on the
    // worker strand instead.
    SyncCommand worker = nullptr;
};

// Decoding happens inside the coroutine, so a missing emailId comes back as a reply, not as an
// exception.
boost::asio::awaitable<Reply> run_link_check(AsyncContext context, util::Json raw) {
    // Asynchronous commands decode inside their task.
    const Args args("run_link_check", raw);
    auto email_id = args.text("emailId");
    if (!email_id)
        co_return std::unexpected(std::move(email_id.error()));
    // The task is made in a statement of its own: g++ 12 destroys temporaries that live inside a
    // co_await expression (arguments, lambdas) twice. The same pattern is used wherever a call
    // with such arguments is awaited.
    auto task = commands::run_link_check(std::move(context.db), std::move(*email_id),
                                         std::move(context.links));
    // The awaited task was moved in whole, so nothing from this frame outlives the await.
    co_return co_await std::move(task);
}

// The arguments are ignored because the update check takes none.
boost::asio::awaitable<Reply> check_for_update(AsyncContext, util::Json) {
    co_return co_await commands::check_for_update();
}

boost::asio::awaitable<Reply> download_and_install(AsyncContext context, util::Json) {
    // The lambda holds its own copy of the bus pointer, so progress can still be emitted after the
    // context is gone.
    auto events = context.events;
    std::function<void(int)> progress = [events](int percent) {
        events->emit("update_progress", util::Json(percent));
    };
    auto task = commands::download_and_install(std::move(progress));
    co_return co_await std::move(task);
}

// The table is built once on first use, which C++ makes thread-safe. std::less<> lets find and
// contains take a string_view without building a string.
const std::map<std::string, Command, std::less<>>& command_table() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"list_inboxes",
         {[](db::Database& db, const Args&) { return commands::list_inboxes(db); }}},
        {"create_inbox", {[](db::Database& db, const Args& a) -> Reply {
             // Name is decoded before address, so if both are missing, the reply names "name".
             QM_ARG(name, a.text("name"));
             QM_ARG(address, a.text("address"));
             return commands::create_inbox(db, name, address);
         }}},
        {"delete_inbox", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::delete_inbox(db, id);
         }}},
        {"list_emails", {[](db::Database& db, const Args& a) -> Reply {
             // An absent inbox, limit or offset is passed on as an empty optional, leaving the
             // default to list_emails.
             QM_ARG(inbox_id, a.optional_text("inboxId"));
             QM_ARG(limit, a.optional_integer("limit"));
             QM_ARG(offset, a.optional_integer("offset"));
             return commands::list_emails(db, inbox_id, limit, offset);
         }}},
        {"get_email", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::get_email(db, id);
         }}},
        {"get_smtp_session", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::get_smtp_session(db, id);
         }}},
        {"delete_email", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::delete_email(db, id);
         }}},
        {"delete_all_emails", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(inbox_id, a.optional_text("inboxId"));
             return commands::delete_all_emails(db, inbox_id);
         }}},
        {"search_emails", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(query, a.text("query"));
             QM_ARG(inbox_id, a.optional_text("inboxId"));
             return commands::search_emails(db, query, inbox_id);
         }}},
        {"list_attachments", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(email_id, a.text("emailId"));
             return commands::list_attachments(db, email_id);
         }}},
        {"get_link_checks", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(email_id, a.text("emailId"));
             return commands::get_link_checks(db, email_id);
         }}},
        {"get_setting", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(key, a.text("key"));
             return commands::get_setting(db, key);
         }}},
        {"update_setting", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(key, a.text("key"));
             QM_ARG(value, a.text("value"));
             return commands::update_setting(db, key, value);
         }}},
        {"get_all_settings",
         {[](db::Database& db, const Args&) { return commands::get_all_settings(db); }}},
        {"get_stats", {[](db::Database& db, const Args&) { return commands::get_stats(db); }}},
        {"get_attachment_content", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::get_attachment_content(db, id);
         }}},
        {"export_email_eml", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::export_email_eml(db, id);
         }}},
        {"export_email_raw", {[](db::Database& db, const Args& a) -> Reply {
             QM_ARG(id, a.text("id"));
             return commands::export_email_raw(db, id);
         }}},
        {"sanitize_html", {nullptr, nullptr, nullptr, [](db::Database& db, const Args& a) -> Reply {
             QM_ARG(html, a.text("html"));
             QM_ARG(email_id, a.optional_text("emailId"));
             // When an email id is given, the store is passed too; otherwise the overload without
             // the database runs.
             if (email_id)
                 return util::Json(commands::sanitize_html(html, db, *email_id));
             return util::Json(commands::sanitize_html(html));
         }}},
        {"preview_document", {nullptr, nullptr, nullptr, [](db::Database& db, const Args& a) -> Reply {
             QM_ARG(html, a.text("html"));
             QM_ARG(email_id, a.optional_text("emailId"));
             if (email_id)
                 return util::Json(commands::preview_document(html, db, *email_id));
             return util::Json(commands::preview_document(html));
         }}},
        {"check_spam_available",
         {[](db::Database&, const Args&) { return commands::check_spam_available(); }}},
        {"run_link_check", {nullptr, run_link_check}},
        {"check_for_update", {nullptr, check_for_update}},
        {"download_and_install", {nullptr, download_and_install}},
        {"get_smtp_status", {nullptr, nullptr, commands::get_smtp_status}},
        // Process control for the page: after an installed update it asks for the new program.
        {"restart_app", {[](db::Database&, const Args&) { return commands::restart_app(); }}},
    };
    // A reference to the static is returned, so callers share the one table and never copy it.
    return table;
}

#undef QM_ARG

} // namespace

// Work run on the runtime one piece at a time: whoever finds it idle posts one drain, which runs
// everything queued until the queue is empty.
struct Bridge::Worker {
    // This mutex guards both the queue and the draining flag, which must change together.
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> queue;
    // This flag is true from the moment a drain is posted until that drain finds the queue empty,
    // so at most one drain runs at a time.
    bool draining = false;

    // Each item runs outside the lock, so it may queue more work; the same drain picks that work
    // up before it stops.
    static void drain(const std::shared_ptr<Worker>& self) {
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::lock_guard lock(self->mutex);
                // The flag is cleared under the same lock as the empty check, so work pushed right
                // after still sees draining false and posts a new drain. No item is left behind.
                if (self->queue.empty()) {
                    self->draining = false;
                    return;
                }
                work = std::move(self->queue.front());
                self->queue.pop_front();
            }
            work();
        }
    }

    // self is passed in so the posted drain keeps the Worker alive even if the Bridge goes away
    // first.
    void run(const boost::asio::any_io_executor& runtime, std::shared_ptr<Worker> self,
             std::move_only_function<void()> work) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(work));
            // A drain is already running and will reach this item, so items run one after another
            // in the order queued.
            if (draining)
                return;
            draining = true;
        }
        boost::asio::post(runtime, [self = std::move(self)] { drain(self); });
    }
};

// The status board's callback sends each status change on the bus as an "smtp-status" event.
Bridge::Bridge(std::shared_ptr<db::Database> db, std::shared_ptr<EventBus> events,
               boost::asio::any_io_executor runtime, SyncDispatcher sync)
    : db_(std::move(db)), events_(std::move(events)), runtime_(std::move(runtime)),
      sync_(std::move(sync)), worker_(std::make_shared<Worker>()),
      smtp_status_(std::make_shared<commands::SmtpStatusBoard>(
                                  [events = events_](const commands::SmtpStatus& status) {
                                      events->emit("smtp-status", commands::to_json(status));
                                  })) {}

// invoke reads these at each call, so a call made before this one uses the earlier values.
void Bridge::set_lifecycle(checker::Options links, std::function<void()> before_restart) {
    links_ = std::move(links);
    before_restart_ = std::move(before_restart);
}

// This is a lookup only: it checks whether the name exists, not whether its arguments would
// decode.
bool Bridge::knows(std::string_view command) const {
    return command_table().contains(command);
}

// The reply for an unknown name is given at once on the calling thread. Every other reply comes
// from the runtime, the worker drain or the sync dispatcher, depending on which pointer the entry
// sets.
void Bridge::invoke(std::string command, util::Json args,
                    std::move_only_function<void(Reply)> reply) {
    const auto& table = command_table();
    const auto found = table.find(command);
    if (found == table.end()) {
        reply(std::unexpected("unknown command \"" + command + "\""));
        return;
    }
    if (found->second.async) {
        boost::asio::co_spawn(
            runtime_, found->second.async({db_, events_, links_}, std::move(args)),
            [reply = std::move(reply)](std::exception_ptr error, Reply result) mutable {
                // An exception that escapes the command is sent to the page only as "internal
                // error", never with its text.
                if (error)
                    result = std::unexpected(std::string("internal error"));
                reply(std::move(result));
            });
        return;
    }
    if (found->second.worker) {
        // The closure owns the name and the arguments, so the Args built inside it refers to data
        // that lives as long as the call.
        worker_->run(runtime_, worker_,
                     [db = db_, run = found->second.worker, name = std::move(command),
                      args = std::move(args), reply = std::move(reply)]() mutable {
                         reply(run(*db, Args(name, args)));
                     });
        return;
    }
    if (found->second.status) {
        // The status board is captured by shared_ptr, so it outlives the Bridge if the dispatcher
        // runs this job late.
        sync_([board = smtp_status_, run = found->second.status,
               reply = std::move(reply)]() mutable { reply(run(*board)); });
        return;
    }
    // A restart replaces the process: the program ends in order first.
    std::function<void()> before;
    // Only restart_app gets the hook, and it is copied now, so a later set_lifecycle does not
    // affect a call already queued.
    if (command == "restart_app")
        before = before_restart_;
    sync_([db = db_, run = found->second.sync, name = std::move(command), args = std::move(args),
           reply = std::move(reply), before = std::move(before)]() mutable {
        // The hook runs in the same dispatched job, just before the command, so nothing else on
        // the dispatcher runs between the two.
        if (before)
            before();
        reply(run(*db, Args(name, args)));
    });
}

// Turns invoke's callback into something a coroutine can await, with the same rules for choosing
// where the command runs.
boost::asio::awaitable<Reply> Bridge::call(std::string command, util::Json args) {
    auto initiate = [this, command = std::move(command),
                     args = std::move(args)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        invoke(std::move(command), std::move(args),
               [handler = std::move(handler), executor](Reply reply) mutable {
                   // The reply is posted to the awaiting coroutine's own executor, so it resumes
                   // there and not on whichever thread produced the reply.
                   boost::asio::post(executor, [handler = std::move(handler),
                                                reply = std::move(reply)]() mutable {
                       std::move(handler)(std::move(reply));
                   });
               });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Reply)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

} // namespace quillmere::app
