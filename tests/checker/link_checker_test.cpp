// The link checker against HTTP and HTTPS servers of the test's own on loopback, with the rows in a
// real database file.
#include "checker/link_checker.hpp"

#include "support/log_capture.hpp"
#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"
#include "util/ascii.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::checker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// With as_tuple, co_await returns the error_code (and any result) instead of throwing, so server
// coroutines end quietly when a client goes away.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);


// An HTTP/1.1 server on 127.0.0.1 with one route per behaviour under test, on a thread of its own.
// Every answer closes its connection. Routes:
//   /ok                  200 with a small body
//   /status/N            status N, no body
//   /no-head             405 to HEAD, 200 to GET
//   /redirect/N          302 to /redirect/N-1; /redirect/0 is 200
//   /slow-redirect/N     the same after 600 ms per hop
//   /moved               301 without a Location
//   /hang                reads the request and never answers
//   /get-only            never answers HEAD; answers GET with a head announcing 10 MB, then stalls
//   /close               closes the connection without answering
class HttpServer {
public:
    HttpServer() : HttpServer(std::nullopt) {}
    // HTTPS with this certificate and key.
    HttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
        : HttpServer(std::make_pair(cert, key)) {}

    // stop() ends run() even while hang() timers are waiting with no deadline, so the join
    // returns. The thread is joined before any member is destroyed.
    ~HttpServer() {
        ctx_.stop();
        thread_.join();
    }

    // Built from the port the acceptor was given by the system; "https" when a TLS context was
    // loaded.
    std::string url(std::string_view path) const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               std::string(path);
    }

    // "METHOD /path" of every request read, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Counts exact "METHOD /path" entries, for example "HEAD /redirect/0".
    std::size_t count(std::string_view request) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request));
    }

    // Holds each distinct User-Agent value once.
    std::set<std::string> user_agents() const {
        std::lock_guard lock(mutex_);
        return user_agents_;
    }

private:
    // port_ is read from acceptor_ in the initialiser list, so it must stay declared after
    // acceptor_. The TLS context is loaded and the accept loop queued before the thread starts, so
    // no handler can run on a half-built server.
    explicit HttpServer(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls)
        : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}),
          port_(acceptor_.local_endpoint().port()) {
        if (tls) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(tls->first.string());
            tls_->use_private_key_file(tls->second.string(), asio::ssl::context::pem);
        }
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // An accept error, such as the one after the context stops, ends the loop.
            auto [ec, socket] = co_await acceptor_.async_accept(as_result);
            if (ec)
                co_return;
            // Each connection gets its own coroutine, so a hanging route does not hold up later
            // connections.
            asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (!tls_) {
            co_await answer(socket);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        // A failed handshake, such as a client that rejects the self-signed certificate, ends the
        // connection without recording any request.
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
        if (!ec)
            co_await answer(stream);
    }

    static asio::awaitable<void> hang() {
        // A timer set to the largest time point never fires, so the connection stays open until
        // the server's context is stopped.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        co_await timer.async_wait(as_result);
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds duration) {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(as_result);
    }

    // Content-Length always gives the body's size, even for HEAD, where the body is left out. For
    // example, response("GET", 200, "", "hello") gives "HTTP/1.1 200 Test\r\nContent-Length:
    // 5\r\nConnection: close\r\n\r\nhello". extra must end with "\r\n".
    static std::string response(const std::string& method, int code, std::string_view extra = "",
                                std::string_view body = "") {
        std::string out = "HTTP/1.1 " + std::to_string(code) +
                          " Test\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
        if (method != "HEAD")
            out += body;
        return out;
    }

    template <typename Stream> asio::awaitable<void> answer(Stream& stream) {
        std::string head;
        auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head),
                                                       "\r\n\r\n", as_result);
        if (ec)
            co_return;
        // Splits the request line: "HEAD /ok HTTP/1.1" gives method "HEAD" and path "/ok".
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        const std::string method = head.substr(0, first_space);
        const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
        {
            // The request is recorded under the mutex because the test thread reads requests_
            // while this runs on the server thread.
            std::lock_guard lock(mutex_);
            requests_.push_back(method + " " + path);
            // The header name is searched for in a lower-cased copy, so any spelling of its case
            // matches, and the offset is used on the original head. The 13 skipped characters are
            // "\r\n" plus "user-agent:".
            const auto at = util::ascii_lower(head).find("\r\nuser-agent:");
            if (at != std::string::npos) {
                const auto start = head.find_first_not_of(' ', at + 13);
                user_agents_.insert(head.substr(start, head.find("\r\n", start) - start));
            }
        }

        std::string reply;
        // These paths are recorded like any other request but are never answered.
        if (path == "/hang" || (path == "/get-only" && method == "HEAD")) {
            co_await hang();
            co_return;
        } else if (path == "/get-only") {
            // Only the head is sent, announcing 10,000,000 bytes, and the connection is then left
            // open with no body.
            reply = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(reply), as_result);
            co_await hang();
            co_return;
        } else if (path == "/close") {
            co_return;
        } else if (path == "/ok") {
            reply = response(method, 200, "", "hello");
        } else if (path.starts_with("/status/")) {
            // "/status/404" gives "404" after the eight-character prefix.
            reply = response(method, std::stoi(path.substr(8)));
        } else if (path == "/no-head") {
            reply = response(method, method == "HEAD" ? 405 : 200);
        } else if (path == "/moved") {
            reply = response(method, 301);
        } else if (path.starts_with("/redirect/") || path.starts_with("/slow-redirect/")) {
            // "/redirect/3" answers 302 with Location "/redirect/2", a relative target on the same
            // server, down to "/redirect/0", which answers 200. Every slow hop, the final one
            // included, waits 600 ms, so "/slow-redirect/3" takes 4 × 600 = 2400 ms in all.
            const auto slash = path.rfind('/');
            const int left = std::stoi(path.substr(slash + 1));
            if (path.starts_with("/slow"))
                co_await pause(600ms);
            reply = left == 0 ? response(method, 200)
                              : response(method, 302,
                                         "Location: " + path.substr(0, slash + 1) +
                                             std::to_string(left - 1) + "\r\n");
        } else {
            reply = response(method, 404);
        }
        // Write errors are ignored. The socket closes when the coroutine ends, which matches the
        // "Connection: close" header.
        co_await asio::async_write(stream, asio::buffer(reply), as_result);
    }

    // ctx_ is declared first, so it outlives the acceptor, the TLS context and the sockets bound
    // to it.
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    std::optional<asio::ssl::context> tls_;
    std::thread thread_;
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::set<std::string> user_agents_;
};


// What a row should hold after a run.
struct Expected {
    std::string url;
    std::string method;
    // nullopt when no HTTP status was received; error is empty when one was.
    std::optional<std::int32_t> code;
    std::string status;
    std::string error;
};

// Short enough for the hanging routes to give up quickly.
const Options quick{.timeout = 1000ms, .ca_file = {}};

class LinkCheckerTest : public ::testing::Test {
protected:
    // Each test gets a new database file in its own directory, with the default inbox ready for
    // add_message.
    void SetUp() override {
        // The routes live on loopback; a proxy from the environment must not stand in between.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        auto opened = db::Database::open(dir_ / "quillmere.db");
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
        auto inbox = db_->get_or_create_default_inbox();
        ASSERT_TRUE(inbox) << inbox.error().message;
        inbox_id_ = inbox->id;
    }

    // Stores one message with a pending link-check row for each URL, in the given order. On
    // failure, the EXPECTs mark the test as failed and the empty id is returned.
    std::string add_message(const std::vector<std::string>& urls) {
        db::NewEmail email;
        email.inbox_id = inbox_id_;
        email.subject = "Links";
        email.received_at = util::unix_now();
        auto id = db_->insert_email(email);
        EXPECT_TRUE(id) << id.error().message;
        EXPECT_TRUE(db_->insert_link_checks(id.value_or(""), urls));
        return id.value_or("");
    }

    // Starts a run the way the pipeline does: from a temporary checker, with nobody holding it.
    void spawn(asio::io_context& ctx, const std::string& id, bool fallback, const Options& options,
               std::function<void()> done = {}) {
        // The handler rethrows, so an exception escaping the run propagates out of ctx.run() into
        // the test. done is called only after a run that ended normally.
        asio::co_spawn(ctx, LinkChecker(db_, options).check_email_links(id, fallback),
                       [done](std::exception_ptr e) {
                           if (e)
                               std::rethrow_exception(e);
                           if (done)
                               done();
                       });
    }

    // One run on a runtime of its own; returns when the run has ended.
    void run(const std::string& id, bool fallback, const Options& options = {}) {
        // A one-thread context with no other work, so run() returns exactly when the check has
        // ended.
        asio::io_context ctx(1);
        spawn(ctx, id, fallback, options);
        ctx.run();
    }

    // Rows are compared in insertion order. checked_at must be set exactly when the row has left
    // "pending".
    void expect_rows(const std::string& id, const std::vector<Expected>& expected) {
        auto rows = db_->get_link_checks(id);
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& row = (*rows)[i];
            const auto& want = expected[i];
            SCOPED_TRACE(want.url);
            EXPECT_EQ(row.url, want.url);
            EXPECT_EQ(row.method, want.method);
            EXPECT_EQ(row.status_code, want.code);
            EXPECT_EQ(row.status, want.status);
            EXPECT_EQ(row.error_msg, want.error);
            EXPECT_EQ(row.checked_at.has_value(), want.status != "pending");
        }
    }

    std::vector<std::string> urls_of(const std::vector<Expected>& expected) {
        std::vector<std::string> urls;
        for (const auto& e : expected)
            urls.push_back(e.url);
        return urls;
    }

    TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::string inbox_id_;
};

// A port on which nothing listens.
unsigned short closed_port() {
    // Binds a free port and releases it on return, so a connection to it is normally refused.
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// classify_status maps 200–299 to ok, 300–399 to redirect, 400–499 to client_error and 500–599 to
// server_error. Everything else is "unknown", including 0, 1xx and codes past 599.
TEST(LinkStatus, FinalCodesMapToWords) {
    struct Case {
        std::uint16_t code;
        const char* word;
    };
    const Case cases[] = {
        {0, "unknown"},        {100, "unknown"},      {199, "unknown"},      {200, "ok"},
        {204, "ok"},           {299, "ok"},           {300, "redirect"},     {304, "redirect"},
        {399, "redirect"},     {400, "client_error"}, {405, "client_error"}, {499, "client_error"},
        {500, "server_error"}, {599, "server_error"}, {600, "unknown"},      {999, "unknown"},
        {65535, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(classify_status(c.code), c.word);
    }
}

// classify_error sorts a failure by its libcurl code alone. A time-out is "timeout", and resolve,
// connect and TLS failures all count as "dns_error". Anything else, too many redirects included,
// is "error".
TEST(LinkStatus, FailuresMapToWords) {
    struct Case {
        CURLcode code;
        const char* word;
    };
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, "timeout"},
        {CURLE_COULDNT_RESOLVE_HOST, "dns_error"},
        {CURLE_COULDNT_RESOLVE_PROXY, "dns_error"},
        {CURLE_COULDNT_CONNECT, "dns_error"},
        {CURLE_SSL_CONNECT_ERROR, "dns_error"},
        {CURLE_PEER_FAILED_VERIFICATION, "dns_error"},
        {CURLE_TOO_MANY_REDIRECTS, "error"},
        {CURLE_URL_MALFORMAT, "error"},
        {CURLE_UNSUPPORTED_PROTOCOL, "error"},
        {CURLE_GOT_NOTHING, "error"},
        {CURLE_RECV_ERROR, "error"},
        {CURLE_WRITE_ERROR, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        // The message text has no effect on the word.
        EXPECT_EQ(classify_error({static_cast<int>(c.code), "whatever"}), c.word);
    }
}

// Without fallback, a failure is stored as "HEAD failed: " plus its word. Redirects are followed,
// so /redirect/5 succeeds but /redirect/6 fails. A 301 with no Location is stored as an answer.
// Malformed URLs and unknown schemes fail without any request.
TEST_F(LinkCheckerTest, HeadOutcomesWithoutFallback) {
    HttpServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    const std::vector<Expected> expected = {
        {server.url("/ok"), "HEAD", 200, "ok", ""},
        {server.url("/status/204"), "HEAD", 204, "ok", ""},
        {server.url("/redirect/3"), "HEAD", 200, "ok", ""},
        {server.url("/redirect/5"), "HEAD", 200, "ok", ""},
        {server.url("/redirect/6"), "HEAD", std::nullopt, "error", "HEAD failed: error"},
        {server.url("/moved"), "HEAD", 301, "redirect", ""},
        {server.url("/status/404"), "HEAD", 404, "client_error", ""},
        {server.url("/no-head"), "HEAD", 405, "client_error", ""},
        {server.url("/status/500"), "HEAD", 500, "server_error", ""},
        {server.url("/status/600"), "HEAD", 600, "unknown", ""},
        {server.url("/close"), "HEAD", std::nullopt, "error", "HEAD failed: error"},
        {"http://nothing-here.invalid/page", "HEAD", std::nullopt, "dns_error",
         "HEAD failed: dns_error"},
        {refused, "HEAD", std::nullopt, "dns_error", "HEAD failed: dns_error"},
        {"http://[::1/broken", "HEAD", std::nullopt, "error", "HEAD failed: error"},
        {"httpx://127.0.0.1/", "HEAD", std::nullopt, "error", "HEAD failed: error"},
    };
    const auto id = add_message(urls_of(expected));
    run(id, false);
    expect_rows(id, expected);

    // Only HEAD went out (405 is an answer, not a reason to try GET), with the checker's name.
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.starts_with("HEAD ")) << request;
    // The chains of 3 and 5 reached their end, the chain of 6 was given up before it.
    EXPECT_EQ(server.count("HEAD /redirect/0"), 2u);
    // Every request carried the same User-Agent.
    EXPECT_EQ(server.user_agents(), std::set<std::string>{"Quillmere Link Checker/0.1"});
}

// The 1000 ms time-out covers the whole chain: "/slow-redirect/3" takes 2400 ms even though each
// 600 ms hop is quick enough.
TEST_F(LinkCheckerTest, TimeOutCoversTheWholeRedirectChain) {
    HttpServer server;
    const std::vector<Expected> expected = {
        {server.url("/hang"), "HEAD", std::nullopt, "timeout", "HEAD failed: timeout"},
        // Each hop answers within the time-out, the chain as a whole does not.
        {server.url("/slow-redirect/3"), "HEAD", std::nullopt, "timeout", "HEAD failed: timeout"},
    };
    const auto id = add_message(urls_of(expected));
    run(id, false, quick);
    expect_rows(id, expected);
}

// With fallback, only a failed HEAD leads to a GET, and a 405 does not. A GET failure stores the
// client's own message instead of the word. The exact request list also shows that a run checks
// its links one after another.
TEST_F(LinkCheckerTest, GetFallbackAfterFailedHead) {
    HttpServer server;
    const std::vector<Expected> expected = {
        // HEAD times out; GET gets its head and the stalled 10 MB body is never waited for.
        {server.url("/get-only"), "GET", 200, "ok", ""},
        {server.url("/ok"), "HEAD", 200, "ok", ""},
        {server.url("/no-head"), "HEAD", 405, "client_error", ""},
        {server.url("/close"), "GET", std::nullopt, "error", "GET failed: Empty reply from server"},
        {"http://nothing-here.invalid/page", "GET", std::nullopt, "dns_error",
         "GET failed: Could not resolve host: nothing-here.invalid"},
    };
    const auto id = add_message(urls_of(expected));
    run(id, true, quick);
    expect_rows(id, expected);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"HEAD /get-only", "GET /get-only", "HEAD /ok",
                                        "HEAD /no-head", "HEAD /close", "GET /close"}));
}

TEST_F(LinkCheckerTest, GetFallbackTimingOutGivesTheClientsText) {
    HttpServer server;
    const auto url = server.url("/hang");
    const auto id = add_message({url});
    // Both methods hang here, so the GET's time-out message is stored.
    run(id, true, quick);
    auto rows = db_->get_link_checks(id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].method, "GET");
    EXPECT_EQ((*rows)[0].status, "timeout");
    EXPECT_EQ((*rows)[0].status_code, std::nullopt);
    EXPECT_TRUE((*rows)[0].error_msg.starts_with("GET failed: Operation timed out after "))
        << (*rows)[0].error_msg;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /hang", "GET /hang"}));
}

TEST_F(LinkCheckerTest, UntrustedCertificateFailsAndTrustedOneWorks) {
    TempDir certs;
    const auto cert = certs / "cert.pem";
    const auto key = certs / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a test certificate";
    HttpServer server(cert, key);

    const auto untrusted = add_message({server.url("/ok")});
    // Without ca_file, the certificate cannot be verified. The verification failure counts as
    // "dns_error".
    run(untrusted, false);
    expect_rows(untrusted,
                {{server.url("/ok"), "HEAD", std::nullopt, "dns_error", "HEAD failed: dns_error"}});

    const auto with_fallback = add_message({server.url("/ok")});
    run(with_fallback, true);
    auto rows = db_->get_link_checks(with_fallback);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].status, "dns_error");
    // The GET fallback makes the stored text give the actual reason.
    EXPECT_EQ((*rows)[0].error_msg, "GET failed: SSL certificate problem: self-signed certificate");

    // The same server is fine once its certificate is trusted, so the failure was the trust.
    const auto trusted = add_message({server.url("/ok"), server.url("/redirect/2")});
    // The redirect chain over HTTPS is also verified against the given CA, once for each hop.
    run(trusted, false, Options{.timeout = 10000ms, .ca_file = cert});
    expect_rows(trusted, {{server.url("/ok"), "HEAD", 200, "ok", ""},
                          {server.url("/redirect/2"), "HEAD", 200, "ok", ""}});
}

TEST_F(LinkCheckerTest, OnlyPendingRowsAreRequested) {
    HttpServer server;
    const auto id =
        add_message({server.url("/ok"), server.url("/status/404"), server.url("/moved")});
    auto rows = db_->get_link_checks(id);
    ASSERT_TRUE(rows);
    // An outcome stored earlier is never requested again.
    ASSERT_TRUE(db_->update_link_check((*rows)[2].id, "HEAD", 500, "server_error", ""));

    run(id, false);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /ok", "HEAD /status/404"}));
    // A second run finds no pending rows and sends nothing.
    run(id, false);
    EXPECT_EQ(server.requests().size(), 2u);
    expect_rows(id, {{server.url("/ok"), "HEAD", 200, "ok", ""},
                     {server.url("/status/404"), "HEAD", 404, "client_error", ""},
                     {server.url("/moved"), "HEAD", 500, "server_error", ""}});

    // A message with no links sends nothing and ends normally.
    const auto none = add_message({});
    run(none, false);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(LinkCheckerTest, UnreadableRowsEndTheRunWithAWarning) {
    HttpServer server;
    const auto id = add_message({server.url("/ok")});
    // Renaming the table makes reading the rows fail.
    testing::RawSqlite(dir_ / "quillmere.db").exec("ALTER TABLE link_check RENAME TO gone");

    LogCapture captured(log::lib());
    run(id, false);
    // That read failure ends the run with one warning and no request.
    EXPECT_EQ(
        captured.lines(),
        std::vector<std::string>{"warning Failed to get link checks: no such table: link_check"});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LinkCheckerTest, FailedWriteLeavesTheRowPendingAndTheRunGoesOn) {
    HttpServer server;
    const auto id = add_message({server.url("/status/404"), server.url("/ok")});
    // The trigger aborts updates for the 404 row only, so that row's write fails and the row stays
    // pending with an empty method.
    testing::RawSqlite(dir_ / "quillmere.db")
        .exec("CREATE TRIGGER refuse BEFORE UPDATE ON link_check WHEN NEW.url = '" +
              server.url("/status/404") + "' BEGIN SELECT RAISE(ABORT, 'no'); END");

    LogCapture captured(log::lib());
    run(id, false);
    expect_rows(id, {{server.url("/status/404"), "", std::nullopt, "pending", ""},
                     {server.url("/ok"), "HEAD", 200, "ok", ""}});
    // The run goes on to the second link after the failed write.
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{"info Checking link: " + server.url("/status/404"),
                                        "info Checking link: " + server.url("/ok")}));
}

// The check's request must not block the only runtime thread: an echo round trip on the same
// thread has to finish while the HEAD is still unanswered.
TEST_F(LinkCheckerTest, HangingLinkLeavesTheRuntimeFree) {
    HttpServer server;
    const auto id = add_message({server.url("/hang")});
    // One worker thread: a request that blocked it would stall everything else on the runtime.
    asio::io_context ctx(1);
    bool check_done = false;
    spawn(ctx, id, false, quick, [&] { check_done = true; });

    tcp::acceptor echo(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto rethrow = [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    };
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await echo.async_accept(asio::use_awaitable);
            char bytes[4];
            co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        },
        rethrow);

    std::string echoed;
    bool echoed_while_checking = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Wait until the request is at the server, then do a round trip beside it.
            asio::steady_timer tick(ctx);
            // The !check_done condition keeps the loop from waiting forever if the check ends
            // without its request arriving. The test then fails on echoed_while_checking instead
            // of hanging.
            while (server.count("HEAD /hang") == 0 && !check_done) {
                tick.expires_after(5ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
            tcp::socket socket(ctx);
            co_await socket.async_connect(echo.local_endpoint(), asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer("ping", 4), asio::use_awaitable);
            char bytes[4];
            co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
            echoed.assign(bytes, 4);
            // Recorded at the moment the echo returns, before the check's 1000 ms time-out has
            // ended it.
            echoed_while_checking = !check_done;
        },
        rethrow);
    ctx.run();

    EXPECT_EQ(echoed, "ping");
    EXPECT_TRUE(echoed_while_checking);
    EXPECT_TRUE(check_done);
    expect_rows(id,
                {{server.url("/hang"), "HEAD", std::nullopt, "timeout", "HEAD failed: timeout"}});
}

// Each run's first link hangs until the 1000 ms time-out, so runs that waited for one another
// would see smaller counts when they finish.
TEST_F(LinkCheckerTest, RunsForDifferentMessagesAreInFlightTogether) {
    HttpServer server;
    constexpr std::size_t runs = 6;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < runs; ++i)
        ids.push_back(add_message({server.url("/hang"), server.url("/ok")}));

    asio::io_context ctx(1);
    std::vector<std::size_t> hanging_when_done;
    for (const auto& id : ids) {
        // Looked at right where the run returns, before anything queued behind it gets to run.
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
                LinkChecker checker(db_, quick);
                co_await checker.check_email_links(id, false);
                // A count of 6 here means that every run's hanging request had reached the server
                // before this run ended.
                hanging_when_done.push_back(server.count("HEAD /hang"));
            },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
    }
    ctx.run();

    // Every run had its hanging request at the server before the first run could finish.
    ASSERT_EQ(hanging_when_done.size(), runs);
    for (const auto seen : hanging_when_done)
        EXPECT_EQ(seen, runs);
    for (const auto& id : ids)
        expect_rows(id,
                    {{server.url("/hang"), "HEAD", std::nullopt, "timeout", "HEAD failed: timeout"},
                     {server.url("/ok"), "HEAD", 200, "ok", ""}});
}

// Each run's first link hangs for up to ten minutes, so only cancelling the scope ends the runs.
// Exactly max_requests requests may be at the server at once, and the runs waiting for a slot must
// never send theirs.
TEST_F(LinkCheckerTest, RequestsAreCappedAndEndWithTheirScope) {
    HttpServer server;
    constexpr std::size_t runs = max_requests + 4;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < runs; ++i)
        ids.push_back(add_message({server.url("/hang"), server.url("/ok")}));
    Options options;
    options.timeout = std::chrono::minutes(10);
    options.scope = std::make_shared<Scope>();

    auto ctx = std::make_unique<asio::io_context>(1);
    // Atomic because the runtime thread increments it while the test thread reads it.
    std::atomic<std::size_t> done = 0;
    for (const auto& id : ids)
        spawn(*ctx, id, false, options, [&] { ++done; });
    std::thread runtime([&] { ctx->run(); });
    // Waits up to 10 s for the cap to fill, then 300 ms more so that any request past the cap
    // would have time to arrive.
    for (int i = 0; i < 1000 && server.count("HEAD /hang") < max_requests; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.count("HEAD /hang"), max_requests) << "the cap did not hold";

    // After cancel(), every run ends, both the ones waiting on a request and the ones waiting for
    // a slot, so run() on the runtime thread returns.
    options.scope->cancel();
    runtime.join(); // the runs were the only work: the runtime runs dry once they have ended
    EXPECT_EQ(done.load(), runs);
    // Nothing of the scope can complete any more, so its executor may go at once.
    ctx.reset();
    EXPECT_EQ(server.count("HEAD /hang"), max_requests) << "a waiting request was still sent";
    for (const auto& id : ids)
        expect_rows(id, {{server.url("/hang"), "", std::nullopt, "pending", ""},
                         {server.url("/ok"), "", std::nullopt, "pending", ""}});

    // Later runs of a cancelled scope end at once.
    asio::io_context later(1);
    spawn(later, add_message({server.url("/ok")}), false, options);
    later.run();
    EXPECT_EQ(server.count("HEAD /ok"), 0u);
}

// Sixteen runs with fallback share four threads and one database, and every row must still end
// with the right outcome.
TEST_F(LinkCheckerTest, ManyRunsOnAMultiThreadedRuntime) {
    HttpServer server;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back(
            add_message({server.url("/ok"), server.url("/redirect/2"), server.url("/status/503")}));
    asio::io_context ctx(4);
    for (const auto& id : ids)
        spawn(ctx, id, true, {});
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] { ctx.run(); });
    for (auto& worker : workers)
        worker.join();
    for (const auto& id : ids)
        expect_rows(id, {{server.url("/ok"), "HEAD", 200, "ok", ""},
                         {server.url("/redirect/2"), "HEAD", 200, "ok", ""},
                         {server.url("/status/503"), "HEAD", 503, "server_error", ""}});
}

} // namespace
} // namespace quillmere::checker
