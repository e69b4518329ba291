// Inside the smtp module: a session's connection, in clear text or under TLS once a handshake has
// made it so, with the replies it holds until the client has nothing more waiting to be read.
#pragma once

#include "smtp/idle_watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::smtp::detail {

// The socket, or the TLS stream over it. Replies are queued and go out together before the next
// read, so that a client pipelining commands gets one write per group (RFC 2920); every read and
// every write arms the session's idle watch.
class Connection {
public:
    Connection(boost::asio::ip::tcp::socket& socket, IdleWatch& idle)
        : socket_(socket), idle_(idle) {}

    void queue(std::string_view reply) { pending_.append(reply); }
    // Writes the queued replies.
    boost::asio::awaitable<boost::system::error_code> flush();
    // Writes the queued replies, then reads what has arrived. End of stream is asio's eof, under
    // TLS too when the client closes without saying so first.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
    read_some(boost::asio::mutable_buffer buffer);

    // The server's side of a TLS handshake; from then on everything goes through TLS. The caller
    // bounds it with the idle watch.
    boost::asio::awaitable<boost::system::error_code>
    handshake(boost::asio::ssl::context& context);
    bool secure() const { return tls_.has_value(); }
    // The protocol and cipher agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"; empty in clear.
    std::string tls_description() const;

private:
    boost::asio::ip::tcp::socket& socket_;
    IdleWatch& idle_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    std::string pending_;
};

} // namespace quillmere::smtp::detail
