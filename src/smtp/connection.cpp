// A session's connection: clear text or TLS behind one read and one write, and the replies held
// for the next write.
#include "smtp/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <tuple>

namespace quillmere::smtp::detail {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> Connection::flush() {
    if (pending_.empty())
        co_return boost::system::error_code{};
    idle_.arm();
    boost::system::error_code ec;
    std::size_t count = 0;
    if (tls_)
        std::tie(ec, count) = co_await asio::async_write(*tls_, asio::buffer(pending_),
                                                         asio::as_tuple(asio::use_awaitable));
    else
        std::tie(ec, count) = co_await asio::async_write(socket_, asio::buffer(pending_),
                                                         asio::as_tuple(asio::use_awaitable));
    pending_.clear();
    co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
Connection::read_some(asio::mutable_buffer buffer) {
    if (auto ec = co_await flush(); ec)
        co_return std::pair{ec, std::size_t{0}};
    idle_.arm();
    boost::system::error_code ec;
    std::size_t count = 0;
    if (tls_)
        std::tie(ec, count) =
            co_await tls_->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    else
        std::tie(ec, count) =
            co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    // Mail clients close the connection after QUIT without a TLS close_notify, as most do; that
    // is the client going, not an attack on the stream.
    if (ec == asio::ssl::error::stream_truncated)
        ec = asio::error::eof;
    co_return std::pair{ec, count};
}

asio::awaitable<boost::system::error_code> Connection::handshake(asio::ssl::context& context) {
    tls_.emplace(socket_, context);
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
    // A connection whose handshake failed is secure in nothing; it only ends.
    if (ec)
        tls_.reset();
    co_return ec;
}

std::string Connection::tls_description() const {
    if (!tls_)
        return {};
    // native_handle() is not const in Asio, though it changes nothing.
    SSL* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket&>&>(*tls_).native_handle();
    std::string description = SSL_get_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl))
        description.append(" ").append(cipher);
    return description;
}

} // namespace quillmere::smtp::detail
