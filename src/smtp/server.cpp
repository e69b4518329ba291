// The listener: resolve and bind, then accept clients and start a session for each until stopped.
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
                                   std::shared_ptr<detail::SessionRegistry> registry) {
    auto ended = co_await handle_connection(std::move(socket), std::move(sender), limits,
                                            std::move(registry));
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

} // namespace

SmtpServer::SmtpServer(asio::any_io_executor executor, std::string host, std::uint16_t port,
                       Limits limits, MessageSender sender)
    : executor_(executor), strand_(asio::make_strand(executor)), host_(std::move(host)),
      port_(port), limits_(limits), sender_(std::move(sender)),
      registry_(std::make_shared<detail::SessionRegistry>()) {}

std::pair<std::shared_ptr<SmtpServer>, MessageReceiver>
SmtpServer::create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                   Limits limits) {
    auto [sender, receiver] = make_message_queue(executor);
    std::shared_ptr<SmtpServer> server(
        new SmtpServer(executor, std::move(host), port, limits, std::move(sender)));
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
        if (self->acceptor_)
            self->acceptor_->cancel();
    });
}

void SmtpServer::shutdown(std::chrono::steady_clock::duration grace) {
    stop();
    registry_->drain(std::chrono::steady_clock::now() + grace);
}

std::optional<tcp::endpoint> SmtpServer::local_endpoint() const {
    std::lock_guard lock(endpoint_mutex_);
    return local_endpoint_;
}

asio::awaitable<std::expected<void, std::string>> SmtpServer::listen_and_serve() {
    if (!sender_)
        co_return std::unexpected("the SMTP server has already run");
    // The server's own sending end lives exactly as long as this call: once it returns, the
    // queue ends for the consumer when the last session has gone too.
    const MessageSender sender = std::move(*sender_);
    sender_.reset();

    const std::string address = fmt::format("{}:{}", host_, port_);
    tcp::resolver resolver(strand_);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        host_, std::to_string(port_), asio::as_tuple(asio::use_awaitable));
    if (resolve_error)
        co_return std::unexpected(resolve_error.message());
    if (endpoints.empty())
        co_return std::unexpected("could not resolve to any address");

    tcp::acceptor acceptor(strand_);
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
            break;
        bind_error = ec;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    if (!acceptor.is_open())
        co_return std::unexpected(bind_error.message());
    {
        std::lock_guard lock(endpoint_mutex_);
        local_endpoint_ = acceptor.local_endpoint();
    }
    acceptor_.emplace(std::move(acceptor));
    log::smtp().info("SMTP server listening on {}", address);

    asio::steady_timer pause(strand_);
    while (!stop_requested_) {
        // Sessions run on the whole runtime, not on the server's strand.
        tcp::socket socket(executor_);
        tcp::endpoint peer;
        auto [ec] =
            co_await acceptor_->async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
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
            asio::co_spawn(executor_, refuse_client(std::move(socket)), asio::detached);
            continue;
        }
        log::smtp().info("SMTP connection from {}", peer_text(peer));
        ++*sessions_;
        asio::co_spawn(executor_,
                       serve_client(std::move(socket), sender, limits_, sessions_, registry_),
                       asio::detached);
    }
    acceptor_.reset();
    log::smtp().info("SMTP server shutting down");
    co_return std::expected<void, std::string>{};
}

} // namespace quillmere::smtp
