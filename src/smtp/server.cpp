// The listeners: resolve and bind each, then accept clients and start a session for each until
// stopped.
#include "smtp/server.hpp"

#include "util/descriptors.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <exception>

namespace quillmere::smtp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string peer_text(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

// Errors that mean the process or the system has run out of sockets or memory. The client that
// caused the failure is still waiting in the backlog, so accepting again at once fails again at
// once: a short pause keeps the loop from spinning on a core and flooding the log.
bool is_resource_exhaustion(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
            ec.value() == ENOMEM);
}

constexpr auto exhausted_pause = std::chrono::milliseconds(100);

constexpr std::string_view too_many_sessions_reply =
    "421 4.3.2 Too many connections, try again later\r\n";

// One session as an independent task; its end is only logged, and counted.
asio::awaitable<void> serve_client(tcp::socket socket, MessageSender sender, Limits limits,
                                   std::shared_ptr<std::atomic<std::size_t>> sessions,
                                   std::shared_ptr<detail::SessionRegistry> registry,
                                   Security security, std::shared_ptr<const Dialect> dialect) {
    auto ended = co_await handle_connection(std::move(socket), std::move(sender), limits,
                                            std::move(registry), security, std::move(dialect));
    --*sessions;
    if (!ended)
        log::smtp().warn("SMTP session error: {}", ended.error());
}

// A connection past the limit hears why before it is closed, so its client can try again later.
asio::awaitable<void> refuse_client(tcp::socket socket) {
    (void)co_await asio::async_write(socket, asio::buffer(too_many_sessions_reply),
                                     asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// How a listener is named in the log: the main port by its address alone, as always.
std::string listener_text(const std::string& address, Security security) {
    switch (security) {
    case Security::starttls:
        return address + " (STARTTLS)";
    case Security::implicit_tls:
        return address + " (TLS)";
    case Security::plain:
        break;
    }
    return address;
}

} // namespace

SmtpServer::SmtpServer(asio::any_io_executor executor, std::vector<Listener> listeners,
                       Dialect dialect, Limits limits, MessageSender sender)
    : executor_(executor), strand_(asio::make_strand(executor)), listeners_(std::move(listeners)),
      dialect_(std::make_shared<const Dialect>(std::move(dialect))), limits_(limits),
      sender_(std::move(sender)), registry_(std::make_shared<detail::SessionRegistry>()),
      local_endpoints_(listeners_.size()) {}

std::pair<std::shared_ptr<SmtpServer>, MessageReceiver>
SmtpServer::create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                   Limits limits) {
    return create(executor, {Listener{std::move(host), port, Security::plain}}, Dialect{}, limits);
}

std::pair<std::shared_ptr<SmtpServer>, MessageReceiver>
SmtpServer::create(asio::any_io_executor executor, std::vector<Listener> listeners,
                   Dialect dialect, Limits limits) {
    auto [sender, receiver] = make_message_queue(executor);
    std::shared_ptr<SmtpServer> server(new SmtpServer(executor, std::move(listeners),
                                                      std::move(dialect), limits,
                                                      std::move(sender)));
    return {std::move(server), std::move(receiver)};
}

asio::awaitable<std::expected<void, std::string>> SmtpServer::run() {
    auto self = shared_from_this();
    try {
        co_return co_await asio::co_spawn(strand_, self->listen_and_serve(), asio::use_awaitable);
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    }
}

void SmtpServer::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stop_requested_ = true;
        for (auto& acceptor : self->acceptors_) {
            boost::system::error_code ignored;
            acceptor.cancel(ignored);
        }
    });
}

void SmtpServer::shutdown(std::chrono::steady_clock::duration grace) {
    stop();
    registry_->drain(std::chrono::steady_clock::now() + grace);
}

std::optional<tcp::endpoint> SmtpServer::local_endpoint(std::size_t listener) const {
    std::lock_guard lock(endpoint_mutex_);
    if (listener >= local_endpoints_.size())
        return std::nullopt;
    return local_endpoints_[listener];
}

asio::awaitable<std::expected<void, std::string>> SmtpServer::listen_and_serve() {
    if (!sender_)
        co_return std::unexpected("the SMTP server has already run");
    // The server's own sending end lives exactly as long as this call: once it returns, the
    // queue ends for the consumer when the last session has gone too.
    const MessageSender sender = std::move(*sender_);
    sender_.reset();

    if (listeners_.empty())
        co_return std::unexpected("no address to listen on");

    // Each accept loop holds its acceptor by reference.
    acceptors_.reserve(listeners_.size());
    for (std::size_t index = 0; index < listeners_.size(); ++index) {
        const Listener& listener = listeners_[index];
        const std::string address = fmt::format("{}:{}", listener.host, listener.port);
        acceptors_.emplace_back(strand_);
        if (listener.security != Security::plain && !dialect_->tls) {
            log::smtp().error("SMTP server could not listen on {}: no TLS certificate",
                              listener_text(address, listener.security));
            continue;
        }
        auto bound = co_await bind(listener, acceptors_.back());
        if (!bound && index == 0) {
            bound_ = true;
            co_return std::unexpected(std::move(bound.error()));
        }
        if (!bound) {
            // The TLS ports are extras: the main port serves without them.
            log::smtp().error("SMTP server could not listen on {}: {}",
                              listener_text(address, listener.security), bound.error());
            continue;
        }
        {
            std::lock_guard lock(endpoint_mutex_);
            local_endpoints_[index] = acceptors_.back().local_endpoint();
        }
        log::smtp().info("SMTP server listening on {}", listener_text(address, listener.security));
    }

    bound_ = true;

    // One accept loop a listener, all on the strand; the last to end wakes this one.
    std::size_t running = 0;
    std::exception_ptr failure;
    asio::steady_timer all_ended(strand_, std::chrono::steady_clock::time_point::max());
    for (std::size_t index = 0; index < acceptors_.size(); ++index) {
        if (!acceptors_[index].is_open())
            continue;
        ++running;
        asio::co_spawn(strand_, accept_loop(index, sender), [&](std::exception_ptr error) {
            if (error && !failure)
                failure = error;
            if (--running == 0)
                all_ended.cancel();
        });
    }
    while (running > 0)
        co_await all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    acceptors_.clear();
    if (failure)
        std::rethrow_exception(failure);
    log::smtp().info("SMTP server shutting down");
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>>
SmtpServer::bind(const Listener& listener, tcp::acceptor& acceptor) {
    tcp::resolver resolver(strand_);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        listener.host, std::to_string(listener.port), asio::as_tuple(asio::use_awaitable));
    if (resolve_error)
        co_return std::unexpected(resolve_error.message());
    if (endpoints.empty())
        co_return std::unexpected("could not resolve to any address");

    boost::system::error_code bind_error;
    for (const auto& entry : endpoints) {
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec)
            util::close_on_exec(acceptor.native_handle());
        // As other servers on this system do, so that a restart is not refused while connections
        // of the previous run linger in TIME_WAIT. A port with a live listener stays refused.
        if (!ec)
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(entry.endpoint(), ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            co_return std::expected<void, std::string>{};
        bind_error = ec;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    co_return std::unexpected(bind_error.message());
}

asio::awaitable<void> SmtpServer::accept_loop(std::size_t index, MessageSender sender) {
    tcp::acceptor& acceptor = acceptors_[index];
    const Security security = listeners_[index].security;
    asio::steady_timer pause(strand_);
    while (!stop_requested_) {
        // Sessions run on the whole runtime, not on the server's strand.
        tcp::socket socket(executor_);
        tcp::endpoint peer;
        auto [ec] =
            co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
        if (stop_requested_)
            break;
        if (ec) {
            log::smtp().error("Accept error: {}", ec.message());
            if (is_resource_exhaustion(ec)) {
                pause.expires_after(exhausted_pause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        util::close_on_exec(socket.native_handle());
        if (*sessions_ >= limits_.max_sessions) {
            log::smtp().warn("SMTP connection from {} refused: {} sessions are open",
                             peer_text(peer), limits_.max_sessions);
            // Under implicit TLS the client expects a handshake, not text: it is only closed.
            if (security == Security::implicit_tls)
                continue;
            asio::co_spawn(executor_, refuse_client(std::move(socket)), asio::detached);
            continue;
        }
        log::smtp().info("SMTP connection from {}", peer_text(peer));
        ++*sessions_;
        asio::co_spawn(executor_,
                       serve_client(std::move(socket), sender, limits_, sessions_, registry_,
                                    security, dialect_),
                       asio::detached);
    }
}

} // namespace quillmere::smtp
