// The SMTP capture server: a listener that accepts every client, a permissive session per
// connection, and the queue on which each completed transaction is handed over.
#pragma once

#include "smtp/auth_exchange.hpp"
#include "smtp/message.hpp"
#include "smtp/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::smtp {

// What one session may cost. A client that goes past a limit harms only its own session.
struct Limits {
    // The size announced in the EHLO reply. Data past it is not kept; the final "." is answered
    // "552 Message size exceeds fixed maximum message size" and the session goes on.
    std::size_t max_message_bytes = 52428800;
    // A command line longer than this (its line ending included) ends the session.
    std::size_t max_line_bytes = 1024 * 1024;
    // A session whose client neither sends nor takes a reply for this long is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
    // RCPT commands past this many in one transaction are answered "452 4.5.3 Too many
    // recipients" and not kept (RFC 5321 asks for at least 100).
    std::size_t max_recipients = 1000;
    // Connections past this many open sessions are told "421 4.3.2 Too many connections, try
    // again later" and closed; the open sessions go on.
    std::size_t max_sessions = 1000;
    // The addresses of one transaction's MAIL and RCPT commands together. A MAIL past it is
    // answered "552 5.3.4 Envelope size exceeds limit", a RCPT "452 4.5.3 Too many recipients".
    std::size_t max_envelope_bytes = 1024 * 1024;
    // The header section of a message (up to its first empty line). Past it the message is not
    // kept and its final "." is answered "552 5.3.4 Message header size exceeds limit".
    std::size_t max_header_bytes = 1024 * 1024;
    // What all sessions of a server together hold of the transactions they are receiving
    // (envelopes and data not yet handed to the queue). A command or message that would go past
    // it is answered "452 4.3.1 Insufficient system storage" and not kept; the session goes on.
    std::size_t max_held_bytes = 256 * 1024 * 1024;
    // A TLS handshake, on the implicit-TLS port or after STARTTLS, that has not finished by then
    // ends its session: a client that opens one and stalls holds a session this long at most.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(20);
};

// How the clients of a listener secure their sessions.
enum class Security {
    plain,        // clear text; STARTTLS is not offered
    starttls,     // clear text, with STARTTLS offered
    implicit_tls, // a TLS handshake before the greeting
};

// One address the server listens on.
struct Listener {
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::plain;
};

// What the sessions of every listener share besides their limits.
struct Dialect {
    // The certificate of the TLS listeners; without it they are not opened.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Empty: AUTH is optional and takes any credentials.
    AuthUsers users;
    // On a STARTTLS listener, mail is taken only after STARTTLS.
    bool starttls_required = false;
    // The host name in a CRAM-MD5 challenge.
    std::string host_name = "localhost";
};

namespace detail {
// The open sessions of one server, so that its shutdown reaches each of them.
struct SessionRegistry {
    using Notify = std::function<void(std::chrono::steady_clock::time_point)>;

    // Tells every session, and every one that registers later, to end by `deadline`.
    void drain(std::chrono::steady_clock::time_point deadline);

    // One session's place, for as long as the session runs.
    class Entry {
    public:
        Entry(std::shared_ptr<SessionRegistry> registry, Notify notify);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        std::shared_ptr<SessionRegistry> registry_;
        std::uint64_t id_ = 0;
    };

    // The bytes all sessions hold of their transactions, against Limits::max_held_bytes.
    std::atomic<std::size_t> held_bytes = 0;

    std::mutex mutex;
    std::unordered_map<std::uint64_t, Notify> sessions;
    std::uint64_t next_id = 0;
    std::optional<std::chrono::steady_clock::time_point> draining;
};
} // namespace detail

class SmtpServer : public std::enable_shared_from_this<SmtpServer> {
public:
    // The server and the receiving end of its new queue. No I/O; cannot fail.
    static std::pair<std::shared_ptr<SmtpServer>, MessageReceiver>
    create(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
           Limits limits = {});
    // A server on several listeners, sharing one queue. The first is the main one: run() fails
    // when it cannot be bound; another that cannot is logged and left out.
    static std::pair<std::shared_ptr<SmtpServer>, MessageReceiver>
    create(boost::asio::any_io_executor executor, std::vector<Listener> listeners, Dialect dialect,
           Limits limits = {});

    // Binds to host:port and serves until stop(). Fails with the resolver's error, "could not
    // resolve to any address", or the last bind error. Call once: the server's own sending end
    // is released when it returns, so that the queue can end.
    boost::asio::awaitable<std::expected<void, std::string>> run();

    // Ends the accept loop ("SMTP server shutting down"); sessions already running go on.
    void stop();

    // Ends the accept loop, then every session: those waiting for a command now, with "421 4.3.2
    // Service shutting down"; those in the middle of a message once it is answered, or at
    // `grace` from now, whichever comes first. A message whose client heard "250" is stored; one
    // cut off by the deadline never was acknowledged. Returns at once: the sessions end on the
    // runtime, and the queue ends for the consumer when the last has.
    void shutdown(std::chrono::steady_clock::duration grace);

    // The bound address of a listener (by its place in the list) once listening, e.g. to learn
    // the port the system chose for port 0.
    std::optional<boost::asio::ip::tcp::endpoint> local_endpoint(std::size_t listener = 0) const;
    // Whether run() has tried to bind every listener (those without an endpoint then failed).
    bool bound() const { return bound_.load(); }

private:
    SmtpServer(boost::asio::any_io_executor executor, std::vector<Listener> listeners,
               Dialect dialect, Limits limits, MessageSender sender);
    boost::asio::awaitable<std::expected<void, std::string>> listen_and_serve();
    boost::asio::awaitable<std::expected<void, std::string>>
    bind(const Listener& listener, boost::asio::ip::tcp::acceptor& acceptor);
    boost::asio::awaitable<void> accept_loop(std::size_t listener, MessageSender sender);

    boost::asio::any_io_executor executor_;
    // The accept loop and stop() meet on this strand.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::vector<Listener> listeners_;
    std::shared_ptr<const Dialect> dialect_;
    Limits limits_;
    std::optional<MessageSender> sender_;
    // One a listener, in the listeners' order; closed for one that could not be bound.
    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    bool stop_requested_ = false;
    // Open sessions, counted down by each session as it ends.
    std::shared_ptr<std::atomic<std::size_t>> sessions_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<detail::SessionRegistry> registry_;

    mutable std::mutex endpoint_mutex_;
    std::vector<std::optional<boost::asio::ip::tcp::endpoint>> local_endpoints_;
    std::atomic<bool> bound_ = false;
};

// One SMTP session over an accepted connection, until QUIT, the client closing, an error or the
// idle time-out. Fails with the text of the error that ended it. limits must outlive the call.
boost::asio::awaitable<std::expected<void, std::string>>
handle_connection(boost::asio::ip::tcp::socket stream, MessageSender sender, const Limits& limits);

// The same, for a session that a shutdown of the registry's server must reach.
boost::asio::awaitable<std::expected<void, std::string>>
handle_connection(boost::asio::ip::tcp::socket stream, MessageSender sender, const Limits& limits,
                  std::shared_ptr<detail::SessionRegistry> registry);

// The same, on a listener of the given security, in the dialect given (none: the defaults).
boost::asio::awaitable<std::expected<void, std::string>>
handle_connection(boost::asio::ip::tcp::socket stream, MessageSender sender, const Limits& limits,
                  std::shared_ptr<detail::SessionRegistry> registry, Security security,
                  std::shared_ptr<const Dialect> dialect);

// The address in a MAIL or RCPT line as received: the text inside the first <...>; else what
// follows the first ':' without surrounding white space; else empty. Case kept, nothing checked.
std::string extract_address(std::string_view line);

} // namespace quillmere::smtp
