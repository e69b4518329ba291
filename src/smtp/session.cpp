// One SMTP session: the greeting, the permissive dispatch of command lines, and the hand-off of
// each completed transaction to the queue.
#include "smtp/server.hpp"

#include "smtp/auth.hpp"
#include "smtp/command_line.hpp"
#include "smtp/data_reader.hpp"
#include "smtp/idle_watch.hpp"
#include "smtp/line_reader.hpp"
#include "smtp/replies.hpp"
#include "smtp/transaction.hpp"

#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere::smtp {
namespace {

// The session's parts, which the module's internal headers declare.
using namespace detail;

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;
// How a step of the dialogue ended the session; empty when the session goes on.
using End = std::optional<Outcome>;

constexpr std::string_view invalid_utf8_error = "stream did not contain valid UTF-8";

class Session {
public:
    Session(tcp::socket& socket, const MessageSender& sender, const Limits& limits, IdleWatch& idle,
            detail::SessionRegistry* registry)
        : socket_(socket), sender_(sender), limits_(limits), idle_(idle), reader_(socket, idle),
          registry_(registry) {}

    // Whether the client is sending a message's data.
    bool in_message() const { return in_message_; }

    asio::awaitable<Outcome> converse() {
        try {
            co_return co_await dialogue();
        } catch (const std::exception& error) {
            // Running out of memory ends this session, not the server. The idle watch runs
            // beside the dialogue until one of them ends normally, so nothing may leave it
            // as an exception.
            co_return std::unexpected(std::string(error.what()));
        }
    }

private:
    asio::awaitable<Outcome> dialogue() {
        if (auto written = co_await write(greeting); !written)
            co_return written;
        Transaction transaction = fresh_transaction();
        std::string line;
        for (;;) {
            if (idle_.draining())
                co_return co_await write(shutting_down_reply);
            if (auto ended = co_await read_command(line); ended)
                co_return std::move(*ended);
            if (auto ended = co_await answer(line, transaction); ended)
                co_return std::move(*ended);
        }
    }

    // The next command line into `line`; the session ends when the client has closed, or sent a
    // line too long or not UTF-8.
    asio::awaitable<End> read_command(std::string& line) {
        line.clear();
        // Awaited apart from the switch: g++ 12 miscompiles a co_await written as the
        // condition of a switch (or under a "!").
        idle_.expect_command(true);
        const Read read = co_await reader_.append_line(line, limits_.max_line_bytes);
        idle_.expect_command(false);
        switch (read) {
        case Read::line:
            break;
        case Read::closed:
            co_return Outcome{};
        case Read::too_long:
            co_return std::unexpected(
                fmt::format("line longer than {} bytes", limits_.max_line_bytes));
        case Read::failed:
            co_return std::unexpected(reader_.error().message());
        }
        if (!is_valid_utf8(line))
            co_return std::unexpected(std::string(invalid_utf8_error));
        co_return std::nullopt;
    }

    // Every command, by its upper-cased first word; the session ends after QUIT's reply. DATA
    // answers twice, before the message and after its final ".".
    asio::awaitable<End> answer(std::string_view line, Transaction& transaction) {
        const std::string command = command_text(trim(line));
        std::string_view reply;
        bool quit = false;
        if (command.size() < 4) {
            reply = unknown_reply;
        } else if (begins_with_any(command, {"EHLO", "HELO"})) {
            reply = hello_reply;
        } else if (begins_with_any(command, {"MAIL FROM:", "MAIL FROM :"})) {
            reply = mail_from(line, transaction);
        } else if (begins_with_any(command, {"RCPT TO:", "RCPT TO :"})) {
            reply = rcpt_to(line, transaction);
        } else if (command.starts_with("DATA")) {
            co_return co_await take_message(transaction);
        } else if (command.starts_with("QUIT")) {
            reply = bye_reply;
            quit = true;
        } else if (command.starts_with("RSET")) {
            transaction = fresh_transaction();
            reply = ok_reply;
        } else if (command.starts_with("NOOP")) {
            reply = ok_reply;
        } else if (command.starts_with("VRFY")) {
            reply = cannot_verify_reply;
        } else if (command.starts_with("AUTH")) {
            reply = answer_auth();
        } else if (command.starts_with("STARTTLS")) {
            reply = no_starttls_reply;
        } else {
            reply = unknown_reply;
        }
        co_return co_await respond(reply, quit);
    }

    // MAIL: its sender replaces the transaction's, within the envelope's limit and what the
    // server's sessions may hold.
    std::string_view mail_from(std::string_view line, Transaction& transaction) {
        std::string from = extract_address(line);
        const std::size_t others = transaction.envelope_bytes - transaction.from.size();
        if (others + from.size() > limits_.max_envelope_bytes)
            return envelope_too_big_reply;
        if (!transaction.held.add(from.size()))
            return no_storage_reply;
        transaction.held.give_back(transaction.from.size());
        transaction.envelope_bytes = others + from.size();
        transaction.from = std::move(from);
        return ok_reply;
    }

    // RCPT: one more recipient, within the count and the envelope's limit and what the server's
    // sessions may hold.
    std::string_view rcpt_to(std::string_view line, Transaction& transaction) {
        std::string to = extract_address(line);
        if (transaction.to.size() >= limits_.max_recipients ||
            transaction.envelope_bytes + to.size() > limits_.max_envelope_bytes)
            return too_many_recipients_reply;
        if (!transaction.held.add(to.size()))
            return no_storage_reply;
        transaction.envelope_bytes += to.size();
        transaction.to.push_back(std::move(to));
        return ok_reply;
    }

    // DATA: the go-ahead, the message up to its final ".", and the reply to that, with which a
    // new transaction begins.
    asio::awaitable<End> take_message(Transaction& transaction) {
        if (auto written = co_await write(start_input_reply); !written)
            co_return written;
        in_message_ = true;
        auto ended = co_await read_data(reader_, transaction, limits_);
        // A read cut off by the shutdown ends here, still in the message.
        if (!ended)
            co_return std::unexpected(std::move(ended.error()));
        in_message_ = false;
        if (*ended == DataEnd::closed)
            co_return Outcome{}; // the unfinished message goes with the connection
        Transaction complete = std::exchange(transaction, fresh_transaction());
        const std::string_view reply = co_await finish(std::move(complete));
        co_return co_await respond(reply);
    }

    Transaction fresh_transaction() const {
        Transaction transaction;
        transaction.held = HeldBytes(registry_, limits_.max_held_bytes);
        return transaction;
    }

    // The reply to the final ".": the record goes on the queue, waiting while it is full, and the
    // reply waits until the store has committed it, so that "250" means the message is kept.
    asio::awaitable<std::string_view> finish(Transaction transaction) {
        if (!transaction.refusal.empty())
            co_return transaction.refusal;
        idle_.pause();
        RawSmtpMessage record{std::move(transaction.from), std::move(transaction.to),
                              std::move(transaction.data)};
        // From here the queue counts these bytes.
        transaction.held.reset();
        auto sent = co_await sender_.send(std::move(record));
        idle_.resume();
        if (!sent && sent.error() == "not stored") {
            // The store has logged why. A transient failure lets the client keep the message
            // and try again.
            co_return not_stored_reply;
        }
        if (!sent) {
            log::smtp().error("Failed to queue message: {}", sent.error());
            // The record is gone: saying "queued" would make the client believe it was kept.
            // A transient failure lets it report the loss or try again.
            co_return not_queued_reply;
        }
        co_return queued_reply;
    }

    // A reply; the session ends here when it could not be written or was the last.
    asio::awaitable<End> respond(std::string_view reply, bool last = false) {
        if (auto written = co_await write(reply); !written || last)
            co_return written;
        co_return std::nullopt;
    }

    asio::awaitable<Outcome> write(std::string_view reply) {
        idle_.arm();
        auto [ec, count] = co_await asio::async_write(socket_, asio::buffer(reply),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::unexpected(ec.message());
        co_return Outcome{};
    }

    tcp::socket& socket_;
    const MessageSender& sender_;
    const Limits& limits_;
    IdleWatch& idle_;
    LineReader reader_;
    // The server's, for what its sessions hold together; none for a session on its own.
    detail::SessionRegistry* registry_;
    bool in_message_ = false;
};

asio::awaitable<Outcome> run_session(tcp::socket socket, MessageSender sender,
                                     const Limits& limits,
                                     std::shared_ptr<detail::SessionRegistry> registry) {
    using namespace asio::experimental::awaitable_operators;
    const auto strand = co_await asio::this_coro::executor;
    auto idle = std::make_shared<IdleWatch>(strand, limits.idle_timeout);
    std::optional<detail::SessionRegistry::Entry> entry;
    if (registry) {
        entry.emplace(registry, [strand, weak = std::weak_ptr<IdleWatch>(idle)](
                                    Clock::time_point deadline) {
            asio::post(strand, [weak, deadline] {
                if (auto watch = weak.lock())
                    watch->drain(deadline);
            });
        });
    }
    Session session(socket, sender, limits, *idle, registry.get());
    // Whichever ends first ends the other: the dialogue cancels the watch, an expired watch
    // cancels the dialogue's pending read or write.
    auto ended = co_await (session.converse() || idle->expired());
    if (ended.index() == 0)
        co_return std::get<0>(std::move(ended));
    if (!idle->draining())
        co_return std::unexpected("idle time-out");
    // Cut off by the shutdown, between commands or in the middle of a message that was never
    // acknowledged; its client may send it again to the next run.
    (void)co_await asio::async_write(socket, asio::buffer(shutting_down_reply),
                                     asio::as_tuple(asio::use_awaitable));
    if (session.in_message())
        co_return std::unexpected("shut down in the middle of a message, which was not stored");
    co_return Outcome{};
}

} // namespace

void detail::SessionRegistry::drain(Clock::time_point deadline) {
    std::vector<Notify> reached;
    {
        std::lock_guard lock(mutex);
        draining = deadline;
        for (auto& [id, notify] : sessions)
            reached.push_back(notify);
    }
    for (auto& notify : reached)
        notify(deadline);
}

detail::SessionRegistry::Entry::Entry(std::shared_ptr<SessionRegistry> registry, Notify notify)
    : registry_(std::move(registry)) {
    std::optional<Clock::time_point> draining;
    {
        std::lock_guard lock(registry_->mutex);
        id_ = registry_->next_id++;
        registry_->sessions.emplace(id_, notify);
        draining = registry_->draining;
    }
    // A session that starts while the server shuts down ends with the others.
    if (draining)
        notify(*draining);
}

detail::SessionRegistry::Entry::~Entry() {
    std::lock_guard lock(registry_->mutex);
    registry_->sessions.erase(id_);
}

asio::awaitable<std::expected<void, std::string>>
handle_connection(tcp::socket stream, MessageSender sender, const Limits& limits) {
    co_return co_await handle_connection(std::move(stream), std::move(sender), limits, nullptr);
}

asio::awaitable<std::expected<void, std::string>>
handle_connection(tcp::socket stream, MessageSender sender, const Limits& limits,
                  std::shared_ptr<detail::SessionRegistry> registry) {
    try {
        // The dialogue and its idle watch share the socket: a strand keeps them from running at
        // the same time on a runtime of several threads.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(
            strand, run_session(std::move(stream), std::move(sender), limits, std::move(registry)),
            asio::use_awaitable);
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    }
}

} // namespace quillmere::smtp
