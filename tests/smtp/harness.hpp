// Test harness for the capture server: a runtime of its own, a server on a free loopback port,
// a plain blocking client with time-outs, the smtp log's records, and child processes for the
// real SMTP clients.
#pragma once

#include "smtp/server.hpp"
#include "support/smtp_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// OpenSSL's handles, for the client's TLS.
struct ssl_st;
struct ssl_ctx_st;

namespace quillmere::smtp::testing {

using namespace std::chrono_literals;

// A multi-threaded runtime like the program's: two threads, as many as this machine has cores.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    // Stops the threads; pending work is destroyed with the runtime.
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// What a bounded wait on the queue found.
struct Taken {
    enum class Kind { record, queue_ended, timed_out } kind;
    RawSmtpMessage record;
};

// A server on host:port running on its own runtime, with a consumer that plays the store: it
// takes every queued record at once and acknowledges it as stored, unless told to hold the
// acknowledgements or to refuse.
class TestServer {
public:
    explicit TestServer(Limits limits = {}, std::string host = "127.0.0.1", std::uint16_t port = 0);
    // A server on several listeners (their ports 0 for ones the system chooses) in a dialect.
    TestServer(std::vector<Listener> listeners, Dialect dialect, Limits limits = {});
    // Stops the server and its runtime; sessions still open are dropped with it.
    ~TestServer();

    // Waits until the server listens on its listeners (true) or run() has returned (false).
    bool wait_listening();
    // The port of a listener, by its place in the list.
    std::uint16_t port(std::size_t listener = 0) const;
    SmtpServer& server() { return *server_; }

    // run()'s result, waiting at most `timeout`; std::nullopt while it is still running.
    std::optional<std::expected<void, std::string>> run_result(std::chrono::milliseconds timeout);

    // The next record the consumer took, in queue order, waiting at most `timeout`.
    Taken take(std::chrono::milliseconds timeout = 10s);
    // Records taken from now on are acknowledged only by release(), as by a slow store.
    void hold();
    // Acknowledges the held records, as stored or not, and stops holding.
    void release(bool stored = true);
    // Records taken from now on are acknowledged as not stored (true again with `true`).
    void refuse(bool refusing = true);
    // The consumer goes away, as when the pipeline has ended; held records are not stored.
    void drop_receiver();

private:
    boost::asio::awaitable<void> consume(std::shared_ptr<MessageReceiver> receiver);

    Runtime runtime_;
    std::shared_ptr<SmtpServer> server_;
    std::shared_ptr<MessageReceiver> receiver_;
    std::future<std::expected<void, std::string>> run_;
    std::optional<std::expected<void, std::string>> run_result_;

    std::mutex mutex_;
    std::condition_variable taken_changed_;
    std::deque<RawSmtpMessage> taken_;
    bool ended_ = false;
    bool holding_ = false;
    bool refusing_ = false;
    std::vector<StoreReceipt> held_;
};

// A server on a plain, a STARTTLS and an implicit-TLS listener, in that order, with certificates
// from the local CA in a temporary directory.
class TlsServer {
public:
    explicit TlsServer(bool starttls_required = false, Limits limits = {});
    TestServer& server() { return *server_; }
    std::uint16_t plain_port() const { return server_->port(0); }
    std::uint16_t starttls_port() const { return server_->port(1); }
    std::uint16_t tls_port() const { return server_->port(2); }
    // The CA's certificate, which clients are told to trust.
    const std::string& ca() const { return ca_; }

private:
    quillmere::testing::TempDir dir_;
    std::string ca_;
    std::unique_ptr<TestServer> server_;
};

// The blocking SMTP client of every test that talks to a server.
using Client = quillmere::testing::SmtpClient;

// The text of every record written through log::smtp() since the last clear, as
// "<level> <message>" lines, e.g. "warning SMTP session error: idle time-out".
class SmtpLog {
public:
    static SmtpLog& get();
    void clear();
    std::vector<std::string> lines() const;
    // Whether `line` was written, waiting up to `wait` for it (sessions log after their client
    // has seen the connection close).
    bool wait_for(std::string_view line, std::chrono::milliseconds wait = 5s) const;
    // How many lines begin with `prefix`.
    std::size_t count_starting_with(std::string_view prefix) const;
};

// A child process's result.
struct ChildResult {
    bool timed_out = false;
    int exit_code = -1; // -1 when it did not exit normally
    std::string output; // standard output and standard error together
};

// Runs argv (found through PATH) with standard input from /dev/null and no shell; killed after
// `timeout`.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds timeout = 30s);

} // namespace quillmere::smtp::testing
