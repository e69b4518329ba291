// The SMTP session's command parsing and line handling: every input line through
// extract_address, then the whole input sent by a client to a real session over loopback TCP,
// with small limits so that short inputs reach them. Nothing may crash or hang; the session ends
// when the client has sent everything and closed its side.
#include "check.hpp"

#include "smtp/queue.hpp"
#include "smtp/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Harness {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

asio::awaitable<void> client(tcp::endpoint server, std::string input) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(input),
                               asio::redirect_error(asio::use_awaitable, error));
    socket.shutdown(tcp::socket::shutdown_send, error);
    std::string replies;
    co_await asio::async_read(socket, asio::dynamic_buffer(replies),
                              asio::redirect_error(asio::use_awaitable, error));
}

asio::awaitable<void> session(Harness& harness, quillmere::smtp::MessageSender sender,
                              quillmere::smtp::Limits limits) {
    tcp::socket socket = co_await harness.acceptor.async_accept(asio::use_awaitable);
    (void)co_await quillmere::smtp::handle_connection(std::move(socket), std::move(sender),
                                                      limits);
}

// Stores nothing, but says it did, so that each session goes on to its next transaction.
asio::awaitable<void> consumer(quillmere::smtp::MessageReceiver receiver) {
    while (auto queued = co_await receiver.receive())
        queued->receipt.resolve(true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    std::string input(reinterpret_cast<const char*>(data), size);

    for (std::size_t start = 0; start < input.size();) {
        std::size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        std::string_view line = std::string_view(input).substr(start, end - start);
        // The address is a part of the line, never more.
        FUZZ_CHECK(quillmere::smtp::extract_address(line).size() <= line.size());
        start = end;
    }

    quillmere::smtp::Limits limits;
    limits.max_message_bytes = 4096;
    limits.max_line_bytes = 512;
    limits.idle_timeout = std::chrono::seconds(5);
    limits.max_recipients = 8;
    limits.max_envelope_bytes = 1024;
    limits.max_header_bytes = 1024;

    auto [sender, receiver] = quillmere::smtp::make_message_queue(harness.io.get_executor());
    asio::co_spawn(harness.io, session(harness, std::move(sender), limits), asio::detached);
    asio::co_spawn(harness.io, consumer(std::move(receiver)), asio::detached);
    asio::co_spawn(harness.io, client(harness.acceptor.local_endpoint(), input), asio::detached);
    harness.io.restart();
    harness.io.run();
    return 0;
}
