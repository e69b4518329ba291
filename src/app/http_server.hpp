// The headless HTTP server: the page's files, its commands and its event stream on loopback.
#pragma once

#include "app/bridge.hpp"
#include "app/page_assets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::app {

struct HttpOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8025;
    // Larger request bodies are refused with 413.
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // An SSE client that falls this far behind is disconnected; the page reconnects by itself.
    std::size_t max_pending_event_bytes = 8 * 1024 * 1024;
    // An SSE client that takes no bytes for this long (its socket's buffers full) is disconnected,
    // so a client that stops reading holds no socket and coroutine for ever.
    std::chrono::milliseconds event_write_timeout = std::chrono::seconds(30);
    // Connections served at once, event streams and parked waits included; one more is answered
    // 503 and closed. A browser opens at most 6 per host, the page holds one event stream, and a
    // test suite holds one per parallel wait: 256 leaves room for all of them while keeping the
    // sockets, buffers and coroutines of a flood of clients (each up to 16 KiB of headers plus its
    // body being read) bounded, well inside the usual limit of 1024 descriptors.
    std::size_t max_connections = 256;
    // When set, /api/v1, /api/invoke and /api/events ask for it (Authorization: Bearer). On an
    // address that is not loopback a random one is made when none is given.
    std::optional<std::string> api_token;
};

class HttpServer {
public:
    // Binds (synchronously) and starts accepting on `executor`. Fails with the resolver's or the
    // last bind error.
    static std::expected<std::shared_ptr<HttpServer>, std::string>
    start(boost::asio::any_io_executor executor, HttpOptions options, std::shared_ptr<Bridge> bridge,
          std::shared_ptr<EventBus> events, PageFiles page);

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // The token the API asks for, if it asks for one.
    const std::optional<std::string>& api_token() const;
    // Connections being served now (event streams and parked waits included).
    std::size_t open_connections() const;
    void stop();

    struct State;

private:
    explicit HttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace quillmere::app
