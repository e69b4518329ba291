// SMTP load generator: N concurrent sessions each send M messages of S bytes over one connection
// (MAIL, RCPT, DATA, message, "." and the reply, one command at a time, as a client without
// pipelining does), then QUIT. Reports messages per second and peak resident memory.
//   smtp_load_bench --connect HOST:PORT [--sessions N] [--messages M] [--size S] [--attachment]
//   smtp_load_bench --in-process        [--sessions N] [--messages M] [--size S]
//   smtp_load_bench --in-process --idle K
//   smtp_load_bench --serve SECONDS
// --connect measures any SMTP server, e.g. the whole program. --in-process starts the capture
// server in this process on 127.0.0.1 (a runtime of one thread per core, at least two), drains
// its queue and drops the records; the generator runs on one thread of its own. --idle opens K
// connections that stay silent after the greeting and reports what each costs the server.
// --serve runs only the in-process server side for SECONDS, prints its port first and its
// record count, CPU time and peak memory at the end, so that a second process can load it.
#include "smtp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace quillmere::smtp;

struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    bool in_process = false;
    std::size_t sessions = 1;
    std::size_t messages = 1000;
    std::size_t size = 2048;
    // The bulk of each message as one base64 attachment instead of plain text lines.
    bool attachment = false;
    std::size_t idle = 0;
    int serve_seconds = 0;
};

// A /proc/self/status field in kB, e.g. "VmHWM" (peak resident memory) or "VmRSS".
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// A plausible message of exactly `size` bytes: headers, then 78-byte body lines.
std::string make_message(std::size_t size) {
    std::string text = "From: Load <load@bench.test>\r\n"
                       "To: Sink <sink@bench.test>\r\n"
                       "Subject: Load test message\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n"
                       "\r\n";
    const std::string line =
        "The quick brown fox jumps over the lazy dog, again and again and again.....\r\n";
    while (text.size() + line.size() <= size)
        text += line;
    if (text.size() + 2 <= size)
        text += std::string(size - text.size() - 2, 'x') + "\r\n";
    return text;
}

// A message of about `size` bytes whose bulk is one base64 attachment, as a receipt with a PDF.
std::string make_message_with_attachment(std::size_t size) {
    std::string text = "From: Load <load@bench.test>\r\n"
                       "To: Sink <sink@bench.test>\r\n"
                       "Subject: Load test message with attachment\r\n"
                       "MIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                       "\r\n"
                       "--b1\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n"
                       "\r\n"
                       "Your receipt is attached. https://bench.test/orders/1\r\n"
                       "--b1\r\n"
                       "Content-Type: application/pdf; name=\"receipt.pdf\"\r\n"
                       "Content-Disposition: attachment; filename=\"receipt.pdf\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    const std::string end = "--b1--\r\n";
    while (text.size() + line.size() + end.size() <= size)
        text += line;
    return text + end;
}

// Reads one whole reply (up to its "NNN " line) and checks its code.
asio::awaitable<bool> expect_reply(tcp::socket& socket, std::string& buffer, const char* code) {
    for (;;) {
        auto [ec, length] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer), "\r\n", asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::fprintf(stderr, "read failed: %s\n", ec.message().c_str());
            co_return false;
        }
        const std::string line = buffer.substr(0, length);
        buffer.erase(0, length);
        if (line.size() >= 4 && line[3] == '-')
            continue;
        if (!line.starts_with(code)) {
            std::fprintf(stderr, "expected %s, got %s", code, line.c_str());
            co_return false;
        }
        co_return true;
    }
}

asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
    auto [ec, count] = co_await asio::async_write(socket, asio::buffer(bytes),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec)
        std::fprintf(stderr, "write failed: %s\n", ec.message().c_str());
    co_return !ec;
}

asio::awaitable<tcp::socket> connect(const Options& options) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints =
        co_await resolver.async_resolve(options.host, options.port, asio::use_awaitable);
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

// Sends one command or message and checks the reply's code.
asio::awaitable<bool> step(tcp::socket& socket, std::string& buffer, const std::string& bytes,
                           const char* code) {
    const bool sent = co_await send(socket, bytes);
    if (!sent)
        co_return false;
    const bool replied = co_await expect_reply(socket, buffer, code);
    co_return replied;
}

asio::awaitable<void> client_session(const Options& options, const std::string& message,
                                     std::atomic<std::size_t>& sent,
                                     std::atomic<std::size_t>& failed) {
    try {
        auto socket = co_await connect(options);
        std::string buffer;
        const std::string hello = "EHLO bench.test\r\n";
        const std::string mail = "MAIL FROM:<load@bench.test>\r\n";
        const std::string rcpt = "RCPT TO:<sink@bench.test>\r\n";
        const std::string data = "DATA\r\n";
        const std::string content = message + ".\r\n";
        const std::string quit = "QUIT\r\n";
        bool ok = co_await expect_reply(socket, buffer, "220");
        if (ok)
            ok = co_await step(socket, buffer, hello, "250");
        for (std::size_t i = 0; ok && i < options.messages; ++i) {
            ok = co_await step(socket, buffer, mail, "250");
            if (ok)
                ok = co_await step(socket, buffer, rcpt, "250");
            if (ok)
                ok = co_await step(socket, buffer, data, "354");
            if (ok)
                ok = co_await step(socket, buffer, content, "250");
            if (ok)
                ++sent;
        }
        if (ok)
            ok = co_await step(socket, buffer, quit, "221");
        if (!ok)
            ++failed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "session failed: %s\n", error.what());
        ++failed;
    }
}

// The server side of --in-process: the capture server on its own runtime and a consumer that
// drops every record.
class InProcessServer {
public:
    InProcessServer() : work_(context_.get_executor()) {
        auto [server, receiver] = SmtpServer::create(context_.get_executor(), "127.0.0.1", 0);
        server_ = std::move(server);
        receiver_.emplace(std::move(receiver));
        const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { context_.run(); });
        asio::co_spawn(context_, server_->run(), asio::detached);
        asio::co_spawn(context_, drain(), asio::detached);
        while (!server_->local_endpoint())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~InProcessServer() {
        server_->stop();
        work_.reset();
        context_.stop();
        for (auto& thread : threads_)
            thread.join();
    }
    std::uint16_t port() const { return server_->local_endpoint()->port(); }
    std::size_t drained() const { return drained_; }

private:
    asio::awaitable<void> drain() {
        while (auto record = co_await receiver_->receive()) {
            record->receipt.resolve(true);
            ++drained_;
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<SmtpServer> server_;
    std::optional<MessageReceiver> receiver_;
    std::atomic<std::size_t> drained_ = 0;
    std::vector<std::thread> threads_;
};

int run_load(const Options& options, const InProcessServer* server) {
    const std::string message = options.attachment ? make_message_with_attachment(options.size)
                                                   : make_message(options.size);
    std::atomic<std::size_t> sent = 0, failed = 0;
    asio::io_context context(1);
    for (std::size_t i = 0; i < options.sessions; ++i)
        asio::co_spawn(context, client_session(options, message, sent, failed), asio::detached);
    const auto start = Clock::now();
    context.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (server) {
        // Every record reached the consumer.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (server->drained() < sent && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("sessions %zu, size %zu B, messages %zu (failed sessions %zu): %.2f s, "
                "%.0f messages/s, %.1f MB/s",
                options.sessions, message.size(), sent.load(), failed.load(), seconds,
                static_cast<double>(sent) / seconds,
                static_cast<double>(sent) * static_cast<double>(message.size()) / seconds / 1e6);
    if (server)
        std::printf(", drained %zu, peak RSS %ld kB", server->drained(), status_kb("VmHWM"));
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}

// The server side alone, for a generator in another process.
int run_serve(const Options& options) {
    InProcessServer server;
    std::printf("listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(options.serve_seconds));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    std::printf("drained %zu, CPU user %.2f s, system %.2f s, peak RSS %ld kB\n", server.drained(),
                seconds(usage.ru_utime), seconds(usage.ru_stime), status_kb("VmHWM"));
    return 0;
}

// Opens `count` connections that stay silent after the greeting.
int run_idle(const Options& options) {
    asio::io_context context(1);
    std::vector<tcp::socket> sockets;
    const long before = status_kb("VmRSS");
    auto open_all = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < options.idle; ++i) {
            auto socket = co_await connect(options);
            std::string buffer;
            const bool greeted = co_await expect_reply(socket, buffer, "220");
            if (!greeted)
                break;
            sockets.push_back(std::move(socket));
        }
    };
    auto opened = asio::co_spawn(context, open_all(), asio::use_future);
    context.run();
    opened.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = status_kb("VmRSS");
    std::printf("idle connections %zu: RSS %ld kB -> %ld kB, %.1f kB each (server and client)\n",
                sockets.size(), before, after,
                static_cast<double>(after - before) / static_cast<double>(sockets.size()));
    return sockets.size() == options.idle ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--connect") {
            const std::string target = value();
            const auto colon = target.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--connect needs HOST:PORT\n");
                return 2;
            }
            options.host = target.substr(0, colon);
            options.port = target.substr(colon + 1);
        } else if (arg == "--attachment") {
            options.attachment = true;
        } else if (arg == "--in-process") {
            options.in_process = true;
        } else if (arg == "--sessions") {
            options.sessions = std::stoul(value());
        } else if (arg == "--messages") {
            options.messages = std::stoul(value());
        } else if (arg == "--size") {
            options.size = std::stoul(value());
        } else if (arg == "--idle") {
            options.idle = std::stoul(value());
        } else if (arg == "--serve") {
            options.serve_seconds = std::stoi(value());
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (options.serve_seconds == 0 && options.in_process == !options.port.empty()) {
        std::fprintf(stderr, "give either --connect HOST:PORT or --in-process\n");
        return 2;
    }
    // Two descriptors per connection in process; the soft limit is often far below the hard one.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (options.serve_seconds > 0)
        return run_serve(options);
    std::optional<InProcessServer> server;
    if (options.in_process) {
        server.emplace();
        options.port = std::to_string(server->port());
    }
    if (options.idle > 0)
        return run_idle(options);
    return run_load(options, server ? &*server : nullptr);
}
