// One SMTP session: the greeting, the permissive dispatch of command lines, AUTH and STARTTLS,
// and the hand-off of each completed transaction to the queue.
#include "smtp/server.hpp"

#include "smtp/command_line.hpp"
#include "smtp/connection.hpp"
#include "smtp/data_reader.hpp"
#include "smtp/idle_watch.hpp"
#include "smtp/line_reader.hpp"
#include "smtp/replies.hpp"
#include "smtp/transaction.hpp"

#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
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

// BDAT's arguments: the chunk's size and whether it is the last.
struct Chunk {
    std::size_t size = 0;
    bool last = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "BDAT <digits>" and an optional "LAST" in any case, from a trimmed line; nothing else.
std::optional<Chunk> parse_bdat(std::string_view line) {
    if (line.size() < 6 || !is_blank(line[4]))
        return std::nullopt;
    const std::string_view rest = trim(line.substr(4));
    Chunk chunk;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), chunk.size);
    if (error != std::errc{} || end == rest.data())
        return std::nullopt;
    const std::string_view after = rest.substr(static_cast<std::size_t>(end - rest.data()));
    if (after.empty())
        return chunk;
    const std::string_view word = trim(after);
    if (!is_blank(after.front()) || word.size() != 4)
        return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if ((word[i] & ~0x20) != "LAST"[i])
            return std::nullopt;
    chunk.last = true;
    return chunk;
}

// The word after the command verb, e.g. the client's name after EHLO.
std::string_view argument_of(std::string_view line, std::size_t verb_size) {
    std::string_view rest = trim(trim(line).substr(verb_size));
    return rest.substr(0, rest.find_first_of(" \t"));
}

class Session {
public:
    Session(tcp::socket& socket, const MessageSender& sender, const Limits& limits, IdleWatch& idle,
            detail::SessionRegistry* registry, Security security, const Dialect& dialect,
            SmtpOrigin origin)
        : sender_(sender), limits_(limits), idle_(idle), connection_(socket, idle),
          reader_(connection_), registry_(registry), security_(security), dialect_(dialect),
          origin_(std::move(origin)) {}

    // Whether the client is sending a message's data.
    bool in_message() const { return in_message_; }
    // Whether the session is waiting for a TLS handshake to finish.
    bool handshaking() const { return handshaking_; }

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

    // The last words of a session the server cut off, in clear text or under TLS as the session
    // speaks, unless it was in the middle of a handshake.
    asio::awaitable<void> say_shutting_down() {
        if (handshaking_ || (security_ == Security::implicit_tls && !connection_.secure()))
            co_return;
        connection_.queue(shutting_down_reply);
        (void)co_await connection_.flush();
    }

private:
    asio::awaitable<Outcome> dialogue() {
        if (security_ == Security::implicit_tls)
            if (auto ended = co_await handshake(); ended)
                co_return std::move(*ended);
        connection_.queue(greeting);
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
    // answers twice, before the message and after its final "."; AUTH once a challenge.
    asio::awaitable<End> answer(std::string_view line, Transaction& transaction) {
        const std::string command = command_text(trim(line));
        std::string_view reply;
        bool quit = false;
        if (command.size() < 4) {
            reply = unknown_reply;
        } else if (begins_with_any(command, {"EHLO", "HELO"})) {
            origin_.helo = std::string(argument_of(line, 4));
            reply = offers_starttls() ? hello_starttls_reply : hello_reply;
        } else if (begins_with_any(command, {"MAIL FROM:", "MAIL FROM :"})) {
            const auto refusal = mail_refusal();
            reply = refusal ? *refusal : mail_from(line, transaction);
        } else if (begins_with_any(command, {"RCPT TO:", "RCPT TO :"})) {
            const auto refusal = mail_refusal();
            reply = refusal ? *refusal : rcpt_to(line, transaction);
        } else if (command.starts_with("DATA")) {
            if (auto refusal = mail_refusal())
                reply = *refusal;
            else
                co_return co_await take_message(transaction);
        } else if (command.starts_with("BDAT")) {
            co_return co_await take_chunk(trim(line), transaction);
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
            co_return co_await authenticate(line);
        } else if (command.starts_with("STARTTLS")) {
            co_return co_await start_tls(transaction);
        } else {
            reply = unknown_reply;
        }
        co_return co_await respond(reply, quit);
    }

    bool offers_starttls() const {
        return security_ == Security::starttls && !connection_.secure() && dialect_.tls;
    }

    // Why MAIL, RCPT, DATA and BDAT are refused: TLS or AUTH still missing where required.
    std::optional<std::string_view> mail_refusal() const {
        if (security_ == Security::starttls && dialect_.starttls_required && !connection_.secure())
            return starttls_first_reply;
        if (dialect_.users.required() && !authenticated_)
            return auth_required_reply;
        return std::nullopt;
    }

    // MAIL: its sender replaces the transaction's, within the envelope's limit and what the
    // server's sessions may hold. Parameters (SIZE, BODY, SMTPUTF8) are accepted and not kept.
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
        connection_.queue(start_input_reply);
        in_message_ = true;
        auto ended = co_await read_data(reader_, transaction, limits_);
        // A read cut off by the shutdown ends here, still in the message.
        if (!ended)
            co_return std::unexpected(std::move(ended.error()));
        in_message_ = false;
        if (*ended == DataEnd::closed)
            co_return Outcome{}; // the unfinished message goes with the connection
        co_return co_await complete(transaction);
    }

    // BDAT: one chunk, answered at once unless it is the last, whose reply is that of a final ".".
    // A chunk is read to its end even when it is refused, so that its bytes are never taken for
    // commands.
    asio::awaitable<End> take_chunk(std::string_view line, Transaction& transaction) {
        const auto chunk = parse_bdat(line);
        if (!chunk)
            co_return co_await respond(bdat_syntax_reply);
        const auto refusal = mail_refusal();
        in_message_ = true;
        auto ended = co_await read_chunk(reader_, transaction, limits_, chunk->size, !refusal);
        if (!ended)
            co_return std::unexpected(std::move(ended.error()));
        in_message_ = false;
        if (*ended == ChunkEnd::closed)
            co_return Outcome{};
        if (refusal)
            co_return co_await respond(*refusal);
        if (!chunk->last)
            co_return co_await respond(fmt::format("250 2.0.0 {} octets received\r\n", chunk->size));
        co_return co_await complete(transaction);
    }

    // The reply to a message's end, with which a new transaction begins.
    asio::awaitable<End> complete(Transaction& transaction) {
        Transaction done = std::exchange(transaction, fresh_transaction());
        const std::string_view reply = co_await finish(std::move(done));
        co_return co_await respond(reply);
    }

    // AUTH: the exchange of its mechanism, challenge by challenge, until it succeeds or fails.
    asio::awaitable<End> authenticate(std::string_view line) {
        if (security_ == Security::starttls && dialect_.starttls_required && !connection_.secure())
            co_return co_await respond(starttls_first_reply);
        if (authenticated_)
            co_return co_await respond(already_authenticated_reply);
        AuthExchange exchange(dialect_.users, dialect_.host_name);
        auto step = exchange.start(trim(trim(line).substr(4)));
        std::string response;
        while (step.state == AuthExchange::State::challenge) {
            connection_.queue(step.reply);
            if (auto ended = co_await read_command(response); ended)
                co_return std::move(*ended);
            step = exchange.answer(trim(response));
        }
        if (step.state == AuthExchange::State::succeeded) {
            authenticated_ = true;
            origin_.auth_mechanism = exchange.mechanism();
            origin_.auth_user = exchange.user();
        }
        co_return co_await respond(step.reply);
    }

    // STARTTLS: the go-ahead in clear text, then the handshake; the session starts over under
    // TLS, forgetting what the client said before it (RFC 3207).
    asio::awaitable<End> start_tls(Transaction& transaction) {
        if (connection_.secure())
            co_return co_await respond(tls_active_reply);
        if (!offers_starttls())
            co_return co_await respond(no_starttls_reply);
        connection_.queue(ready_for_tls_reply);
        if (auto ec = co_await connection_.flush(); ec)
            co_return std::unexpected(ec.message());
        // Bytes that came after STARTTLS in clear text would otherwise be read as said under
        // TLS: the way commands are smuggled past a handshake.
        reader_.discard_buffered();
        if (auto ended = co_await handshake(); ended)
            co_return ended;
        transaction = fresh_transaction();
        origin_.helo.clear();
        origin_.auth_mechanism.clear();
        origin_.auth_user.clear();
        authenticated_ = false;
        co_return std::nullopt;
    }

    // The server's side of a TLS handshake, within the handshake's own time.
    asio::awaitable<End> handshake() {
        if (!dialect_.tls)
            co_return std::unexpected(std::string("no TLS certificate"));
        handshaking_ = true;
        idle_.arm_for(limits_.handshake_timeout);
        const auto ec = co_await connection_.handshake(*dialect_.tls);
        // Still set after a failure: a handshake cut off by its deadline ends here too, and the
        // session's end is then told as a time-out.
        if (ec)
            co_return std::unexpected("TLS handshake failed: " + ec.message());
        handshaking_ = false;
        origin_.tls = connection_.tls_description();
        co_return std::nullopt;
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
                              std::move(transaction.data), origin_};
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

    // A reply, sent with the others of its group before the next read; the session ends here when
    // it was the last.
    asio::awaitable<End> respond(std::string_view reply, bool last = false) {
        if (!last) {
            connection_.queue(reply);
            co_return std::nullopt;
        }
        co_return co_await write(reply);
    }

    // A reply and those queued before it, now.
    asio::awaitable<Outcome> write(std::string_view reply) {
        connection_.queue(reply);
        if (auto ec = co_await connection_.flush(); ec)
            co_return std::unexpected(ec.message());
        co_return Outcome{};
    }

    const MessageSender& sender_;
    const Limits& limits_;
    IdleWatch& idle_;
    Connection connection_;
    LineReader reader_;
    // The server's, for what its sessions hold together; none for a session on its own.
    detail::SessionRegistry* registry_;
    Security security_;
    const Dialect& dialect_;
    // How the messages of this session came, as far as the session has gone.
    SmtpOrigin origin_;
    bool authenticated_ = false;
    bool in_message_ = false;
    bool handshaking_ = false;
};

// Where the client is and which port it came to, for the records of the session.
SmtpOrigin origin_of(const tcp::socket& socket) {
    SmtpOrigin origin;
    boost::system::error_code ec;
    if (const auto peer = socket.remote_endpoint(ec); !ec)
        origin.client = peer.address().to_string();
    if (const auto local = socket.local_endpoint(ec); !ec)
        origin.port = local.port();
    return origin;
}

asio::awaitable<Outcome> run_session(tcp::socket socket, MessageSender sender,
                                     const Limits& limits,
                                     std::shared_ptr<detail::SessionRegistry> registry,
                                     Security security, std::shared_ptr<const Dialect> dialect) {
    using namespace asio::experimental::awaitable_operators;
    const auto strand = co_await asio::this_coro::executor;
    // Replies go out as soon as they are written, a pipelined group in one write: Nagle's
    // algorithm would hold each until the client's acknowledgement of the one before.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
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
    Session session(socket, sender, limits, *idle, registry.get(), security, *dialect,
                    origin_of(socket));
    // Whichever ends first ends the other: the dialogue cancels the watch, an expired watch
    // cancels the dialogue's pending read or write.
    auto ended = co_await (session.converse() || idle->expired());
    if (ended.index() == 0)
        co_return std::get<0>(std::move(ended));
    if (!idle->draining())
        co_return std::unexpected(session.handshaking() ? "TLS handshake timed out"
                                                        : "idle time-out");
    // Cut off by the shutdown, between commands or in the middle of a message that was never
    // acknowledged; its client may send it again to the next run.
    co_await session.say_shutting_down();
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
    co_return co_await handle_connection(std::move(stream), std::move(sender), limits,
                                         std::move(registry), Security::plain, nullptr);
}

asio::awaitable<std::expected<void, std::string>>
handle_connection(tcp::socket stream, MessageSender sender, const Limits& limits,
                  std::shared_ptr<detail::SessionRegistry> registry, Security security,
                  std::shared_ptr<const Dialect> dialect) {
    if (!dialect)
        dialect = std::make_shared<const Dialect>();
    try {
        // The dialogue and its idle watch share the socket: a strand keeps them from running at
        // the same time on a runtime of several threads.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(
            strand,
            run_session(std::move(stream), std::move(sender), limits, std::move(registry),
                        security, std::move(dialect)),
            asio::use_awaitable);
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    }
}

} // namespace quillmere::smtp
