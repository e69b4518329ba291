// One SMTP session: the permissive command dialogue, the collection of message data and the
// hand-off of each completed transaction to the queue.
#include "smtp/server.hpp"

#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <variant>
#include <vector>

namespace quillmere::smtp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view greeting = "220 Quillmere SMTP Ready\r\n";
// One write, so that a client reading the whole reply at once finds it whole.
constexpr std::string_view hello_reply = "250-Quillmere Hello\r\n"
                                         "250-SIZE 52428800\r\n"
                                         "250-8BITMIME\r\n"
                                         "250 OK\r\n";
static_assert(hello_reply.size() == 62);
constexpr std::string_view ok_reply = "250 OK\r\n";
constexpr std::string_view queued_reply = "250 OK message queued\r\n";
constexpr std::string_view start_input_reply = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
constexpr std::string_view bye_reply = "221 Bye\r\n";
constexpr std::string_view cannot_verify_reply = "252 Cannot verify user\r\n";
constexpr std::string_view authenticated_reply = "235 Authentication successful\r\n";
constexpr std::string_view no_starttls_reply = "502 STARTTLS not supported\r\n";
constexpr std::string_view unknown_reply = "500 Unknown command\r\n";
constexpr std::string_view not_queued_reply =
    "451 Requested action aborted: local error in processing\r\n";
constexpr std::string_view not_stored_reply =
    "451 4.3.0 Requested action aborted: message could not be stored\r\n";
constexpr std::string_view too_many_recipients_reply = "452 4.5.3 Too many recipients\r\n";
constexpr std::string_view shutting_down_reply = "421 4.3.2 Service shutting down\r\n";
constexpr std::string_view no_storage_reply = "452 4.3.1 Insufficient system storage\r\n";
constexpr std::string_view envelope_too_big_reply =
    "552 5.3.4 Envelope size exceeds limit\r\n";
constexpr std::string_view header_too_big_reply =
    "552 5.3.4 Message header size exceeds limit\r\n";
constexpr std::string_view too_big_reply =
    "552 Message size exceeds fixed maximum message size\r\n";

constexpr std::string_view invalid_utf8_error = "stream did not contain valid UTF-8";
constexpr std::size_t read_buffer_bytes = 8 * 1024;

// --- Text -------------------------------------------------------------------------------------

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF. A line is
// checked on its own; that is the same as checking the stream, because LF never occurs inside
// a multi-byte sequence.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            // Message data is mostly ASCII: eight bytes at a time while it lasts.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (word & 0x8080808080808080ULL)
                    break;
                p += 8;
            }
            while (p < end && *p < 0x80)
                ++p;
            continue;
        }
        const unsigned char lead = *p;
        int length;
        unsigned char second_min = 0x80, second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                second_min = 0xA0; // overlong below U+0800
            if (lead == 0xED)
                second_max = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                second_min = 0x90; // overlong below U+10000
            if (lead == 0xF4)
                second_max = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < length || p[1] < second_min || p[1] > second_max)
            return false;
        for (int i = 2; i < length; ++i)
            if (!is_continuation(p[i]))
                return false;
        p += length;
    }
    return true;
}

// The code point at text[at] and its length in bytes; a malformed sequence reads as one byte
// U+FFFD, which is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    if (*p < 0x80)
        return {*p, 1};
    std::size_t length = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 0;
    if (length == 0 || length > left)
        return {0xFFFD, 1};
    char32_t code = *p & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(p[i]))
            return {0xFFFD, 1};
        code = (code << 6) | (p[i] & 0x3F);
    }
    return {code, length};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size()) {
        auto [code, length] = decode_at(text, first);
        if (!is_white_space(code))
            break;
        first += length;
    }
    std::size_t last = text.size();
    while (last > first) {
        std::size_t start = last - 1;
        while (start > first && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        auto [code, length] = decode_at(text, start);
        if (start + length != last || !is_white_space(code))
            break;
        last = start;
    }
    return text.substr(first, last - first);
}

// The few lower-case letters outside ASCII whose upper case holds ASCII letters; every other
// letter outside ASCII stays outside it and so can never complete a command word.
std::string_view ascii_upper_case_of(char32_t c) {
    switch (c) {
    case 0x00DF:
        return "SS"; // sharp s
    case 0x0131:
        return "I"; // dotless i
    case 0x017F:
        return "S"; // long s
    case 0x01F0:
        return "J\xCC\x8C"; // j with caron
    case 0x1E96:
        return "H\xCC\xB1"; // h with line below
    case 0x1E97:
        return "T\xCC\x88"; // t with diaeresis
    case 0x1E98:
        return "W\xCC\x8A"; // w with ring above
    case 0x1E99:
        return "Y\xCC\x8A"; // y with ring above
    case 0x1E9A:
        return "A\xCA\xBE"; // a with right half ring
    case 0xFB00:
        return "FF";
    case 0xFB01:
        return "FI";
    case 0xFB02:
        return "FL";
    case 0xFB03:
        return "FFI";
    case 0xFB04:
        return "FFL";
    case 0xFB05:
    case 0xFB06:
        return "ST";
    default:
        return {};
    }
}

// The upper-case form of the start of a trimmed command line: enough bytes for every prefix test
// ("MAIL FROM :" is the longest), not the whole line, which may be long.
std::string command_text(std::string_view line) {
    constexpr std::size_t enough = 16;
    std::string upper;
    for (std::size_t at = 0; at < line.size() && upper.size() < enough;) {
        auto [code, length] = decode_at(line, at);
        if (code >= 'a' && code <= 'z')
            upper += static_cast<char>(code - 'a' + 'A');
        else if (auto mapped = ascii_upper_case_of(code); !mapped.empty())
            upper += mapped;
        else
            upper.append(line.substr(at, length));
        at += length;
    }
    return upper;
}

bool begins_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

// Frees a buffer's memory, not only its content (clear() keeps the capacity).
void release(std::string& buffer) {
    std::string{}.swap(buffer);
}

// --- Idle watch -------------------------------------------------------------------------------

// The time by which the client must have sent something or taken a reply, and the server's own
// deadline once it shuts down. The session and its watch run on one strand, so this needs no lock.
class IdleWatch {
public:
    IdleWatch(asio::any_io_executor executor, Clock::duration timeout)
        : timer_(std::move(executor)), timeout_(timeout), deadline_(Clock::now() + timeout) {}

    // Before each read and each write.
    void arm() { deadline_ = bounded(Clock::now() + timeout_); }
    // While the session waits for room in the queue or for the store: that wait is ours, not the
    // client's, and a shutdown lets it finish.
    void pause() { deadline_ = Clock::time_point::max(); }
    void resume() {
        arm();
        timer_.cancel(); // the watch is sleeping until the paused deadline, i.e. for ever
    }

    // Around the wait for a command line: a session that waits there when the server shuts down
    // ends at once, for the message it may be in the middle of is not yet begun.
    void expect_command(bool waiting) {
        waiting_for_command_ = waiting;
        if (!draining_)
            return;
        deadline_ = waiting ? Clock::now() : bounded(Clock::now() + timeout_);
        timer_.cancel();
    }

    // The server is shutting down: a session between commands ends now, one in the middle of a
    // message by `deadline`.
    void drain(Clock::time_point deadline) {
        draining_ = true;
        drain_deadline_ = deadline;
        if (waiting_for_command_)
            deadline_ = Clock::now();
        else if (deadline_ != Clock::time_point::max())
            deadline_ = bounded(deadline_);
        timer_.cancel();
    }
    bool draining() const { return draining_; }

    // Completes when the deadline has passed.
    asio::awaitable<void> expired() {
        while (Clock::now() < deadline_) {
            timer_.expires_at(deadline_);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    Clock::time_point bounded(Clock::time_point deadline) const {
        return draining_ ? std::min(deadline, drain_deadline_) : deadline;
    }

    asio::steady_timer timer_;
    Clock::duration timeout_;
    Clock::time_point deadline_;
    bool waiting_for_command_ = false;
    bool draining_ = false;
    Clock::time_point drain_deadline_ = Clock::time_point::max();
};

// --- Reading lines ----------------------------------------------------------------------------

enum class Read { line, closed, too_long, failed };

// Lines cut at LF from an 8 KiB read buffer.
class LineReader {
public:
    LineReader(tcp::socket& socket, IdleWatch& idle) : socket_(socket), idle_(idle) {}

    // Appends the next line, its LF included, to out. A last line without LF before the client
    // closes still counts as a line. too_long when the line would put more than max_bytes into
    // out: what was appended stays, the rest of the line is still unread.
    asio::awaitable<Read> append_line(std::string& out, std::size_t max_bytes) {
        std::size_t appended = 0;
        for (;;) {
            std::string_view waiting(buffer_.data() + begin_, end_ - begin_);
            const auto newline = waiting.find('\n');
            const std::size_t take =
                newline == std::string_view::npos ? waiting.size() : newline + 1;
            if (appended + take > max_bytes)
                co_return Read::too_long;
            out.append(waiting.substr(0, take));
            appended += take;
            begin_ += take;
            if (newline != std::string_view::npos)
                co_return Read::line;
            if (const bool more = co_await fill(); !more) {
                if (error_)
                    co_return Read::failed;
                co_return appended > 0 ? Read::line : Read::closed;
            }
        }
    }

    // Drops the rest of a line that was too long to keep.
    asio::awaitable<Read> skip_line() {
        for (;;) {
            std::string_view waiting(buffer_.data() + begin_, end_ - begin_);
            if (const auto newline = waiting.find('\n'); newline != std::string_view::npos) {
                begin_ += newline + 1;
                co_return Read::line;
            }
            if (const bool more = co_await fill(); !more)
                co_return error_ ? Read::failed : Read::closed;
        }
    }

    const boost::system::error_code& error() const { return error_; }

private:
    // Reads more once everything buffered has been consumed: false at the end of the stream
    // or on an error (then in error_).
    asio::awaitable<bool> fill() {
        begin_ = end_ = 0;
        if (closed_ || error_)
            co_return false;
        idle_.arm();
        auto [ec, count] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof)
            closed_ = true;
        else
            error_ = ec;
        end_ = count;
        co_return !ec;
    }

    tcp::socket& socket_;
    IdleWatch& idle_;
    std::array<char, read_buffer_bytes> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool closed_ = false;
    boost::system::error_code error_;
};

// --- The dialogue -----------------------------------------------------------------------------

// The bytes one transaction holds, counted against what all sessions of the server may hold
// together, and given back when the transaction ends however it ends.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(detail::SessionRegistry* registry, std::size_t limit)
        : registry_(registry), limit_(limit) {}
    HeldBytes(HeldBytes&& other) noexcept
        : registry_(other.registry_), limit_(other.limit_),
          held_(std::exchange(other.held_, 0)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            reset();
            registry_ = other.registry_;
            limit_ = other.limit_;
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }
    ~HeldBytes() { reset(); }

    // False, holding nothing more, when the sessions together would go past the limit.
    bool add(std::size_t bytes) {
        if (registry_ == nullptr)
            return true;
        const std::size_t before = registry_->held_bytes.fetch_add(bytes);
        if (before + bytes > limit_) {
            registry_->held_bytes.fetch_sub(bytes);
            return false;
        }
        held_ += bytes;
        return true;
    }
    void give_back(std::size_t bytes) {
        bytes = std::min(bytes, held_);
        held_ -= bytes;
        if (registry_ != nullptr)
            registry_->held_bytes.fetch_sub(bytes);
    }
    void reset() { give_back(held_); }

private:
    detail::SessionRegistry* registry_ = nullptr;
    std::size_t limit_ = 0;
    std::size_t held_ = 0;
};

struct Transaction {
    std::string from;
    std::vector<std::string> to;
    std::string data;
    HeldBytes held;
    // The part of `held` that is the data buffer's.
    std::size_t data_held = 0;
    // The envelope's addresses, in bytes.
    std::size_t envelope_bytes = 0;
    // Set when the data went past a limit and is no longer kept: the reply to its final ".".
    std::string_view refusal;
};

enum class DataEnd { final_dot, closed };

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

            const std::string command = command_text(trim(line));
            std::string_view reply;
            bool quit = false;
            if (command.size() < 4) {
                reply = unknown_reply;
            } else if (begins_with_any(command, {"EHLO", "HELO"})) {
                reply = hello_reply;
            } else if (begins_with_any(command, {"MAIL FROM:", "MAIL FROM :"})) {
                std::string from = extract_address(line);
                const std::size_t others = transaction.envelope_bytes - transaction.from.size();
                if (others + from.size() > limits_.max_envelope_bytes) {
                    reply = envelope_too_big_reply;
                } else if (!transaction.held.add(from.size())) {
                    reply = no_storage_reply;
                } else {
                    transaction.held.give_back(transaction.from.size());
                    transaction.envelope_bytes = others + from.size();
                    transaction.from = std::move(from);
                    reply = ok_reply;
                }
            } else if (begins_with_any(command, {"RCPT TO:", "RCPT TO :"})) {
                std::string to = extract_address(line);
                if (transaction.to.size() >= limits_.max_recipients ||
                    transaction.envelope_bytes + to.size() > limits_.max_envelope_bytes) {
                    reply = too_many_recipients_reply;
                } else if (!transaction.held.add(to.size())) {
                    reply = no_storage_reply;
                } else {
                    transaction.envelope_bytes += to.size();
                    transaction.to.push_back(std::move(to));
                    reply = ok_reply;
                }
            } else if (command.starts_with("DATA")) {
                if (auto written = co_await write(start_input_reply); !written)
                    co_return written;
                in_message_ = true;
                auto ended = co_await read_data(transaction);
                // A read cut off by the shutdown ends here, still in the message.
                if (!ended)
                    co_return std::unexpected(std::move(ended.error()));
                in_message_ = false;
                if (*ended == DataEnd::closed)
                    co_return Outcome{}; // the unfinished message goes with the connection
                Transaction complete = std::exchange(transaction, fresh_transaction());
                reply = co_await finish(std::move(complete));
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
                // Any mechanism, any credentials, no challenge: the client is the developer's.
                reply = authenticated_reply;
            } else if (command.starts_with("STARTTLS")) {
                reply = no_starttls_reply;
            } else {
                reply = unknown_reply;
            }
            if (auto written = co_await write(reply); !written || quit)
                co_return written;
        }
    }

    // Message lines up to the lone "." line, dot-unstuffed, line endings as sent.
    asio::awaitable<std::expected<DataEnd, std::string>> read_data(Transaction& transaction) {
        auto& data = transaction.data;
        data.clear();
        transaction.refusal = {};
        // The header section lasts until the first empty line; its size is bounded apart from
        // the message's, for every header line is held and parsed.
        bool in_header = true;
        std::size_t header_bytes = 0;
        std::string dropped; // a line read while the message is too big, only to find the "."
        for (;;) {
            const bool too_big = !transaction.refusal.empty();
            std::string& target = too_big ? dropped : data;
            if (too_big)
                dropped.clear();
            const std::size_t start = target.size();
            // Room for what is left of the size, and always for a line's worth, so that the final
            // "." of a message of exactly the maximum size can be read.
            const std::size_t room =
                too_big
                    ? limits_.max_line_bytes
                    : std::max(limits_.max_message_bytes - data.size(), limits_.max_line_bytes);
            const Read read = co_await reader_.append_line(target, room);
            switch (read) {
            case Read::line:
                break;
            case Read::closed:
                co_return DataEnd::closed;
            case Read::failed:
                co_return std::unexpected(reader_.error().message());
            case Read::too_long: {
                // Too long to be the final "." and more than the message may hold.
                drop_data(transaction, too_big_reply);
                dropped.clear();
                const Read skipped = co_await reader_.skip_line();
                switch (skipped) {
                case Read::closed:
                    co_return DataEnd::closed;
                case Read::failed:
                    co_return std::unexpected(reader_.error().message());
                default:
                    continue;
                }
            }
            }
            // Data lines may hold any bytes: 8BITMIME is announced, and legacy systems send
            // Latin-1 and other 8-bit text. Only command lines must be UTF-8.
            const std::string_view line(target.data() + start, target.size() - start);
            if (trim(line) == ".") {
                target.resize(start);
                co_return DataEnd::final_dot;
            }
            if (!transaction.refusal.empty())
                continue;
            if (in_header) {
                in_header = line != "\r\n" && line != "\n";
                header_bytes += line.size();
                if (header_bytes > limits_.max_header_bytes) {
                    drop_data(transaction, header_too_big_reply);
                    continue;
                }
            }
            // What the buffer takes, not what it holds: it grows by doubling.
            if (data.capacity() > transaction.data_held) {
                if (!transaction.held.add(data.capacity() - transaction.data_held)) {
                    drop_data(transaction, no_storage_reply);
                    continue;
                }
                transaction.data_held = data.capacity();
            }
            if (line.starts_with(".."))
                data.erase(start, 1);
            if (data.size() > limits_.max_message_bytes)
                drop_data(transaction, too_big_reply);
        }
    }

    static void drop_data(Transaction& transaction, std::string_view refusal) {
        transaction.held.give_back(std::exchange(transaction.data_held, 0));
        release(transaction.data);
        transaction.refusal = refusal;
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

std::string extract_address(std::string_view line) {
    if (const auto open = line.find('<'); open != std::string_view::npos) {
        if (const auto close = line.find('>', open + 1); close != std::string_view::npos)
            return std::string(line.substr(open + 1, close - open - 1));
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        return std::string(trim(line.substr(colon + 1)));
    return {};
}

} // namespace quillmere::smtp
