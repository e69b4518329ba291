// The headless HTTP server over real loopback sockets: files, invoke, events and the refusals.
#include "app/http_server.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

namespace quillmere::app {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string csp;
    std::string body;
    std::string frame_options;
};

constexpr auto wait_limit = std::chrono::seconds(60);

// Waits for `condition`, up to a limit far beyond any normal run: a guard against hanging, not a
// measure of speed.
template <typename Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        inbox_ = *db_->get_or_create_default_inbox();
        events_ = std::make_shared<EventBus>();
        bridge_ = std::make_shared<Bridge>(db_, events_, runtime_.get_executor(),
                                           [](std::move_only_function<void()> w) { w(); });
        start(options());
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { runtime_.run(); });
    }

    static HttpOptions options() {
        HttpOptions options;
        options.port = 0;
        options.max_body_bytes = 4096;
        return options;
    }

    // Serves with `options` from now on (a test's own limits), on a new port.
    void start(const HttpOptions& options) {
        if (server_)
            server_->stop();
        PageFiles page{{{"/index.html", "text/html; charset=utf-8", "<p>page</p>"},
                        {"/assets/app-1.js", "text/javascript; charset=utf-8", "run()"}},
                       "default-src 'self'"};
        auto started = HttpServer::start(runtime_.get_executor(), options, bridge_, events_, page);
        ASSERT_TRUE(started) << started.error();
        server_ = *started;
        port_ = server_->local_endpoint().port();
    }

    // A connected socket whose reads give up after the wait limit instead of hanging the test.
    tcp::socket connect(asio::io_context& io) const {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        const timeval limit{static_cast<time_t>(wait_limit.count()), 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }

    // Everything the server sends until it closes the connection (or the wait limit passes:
    // recv itself gives up then, where Asio's read would wait on).
    static std::string read_to_end(tcp::socket& socket) {
        std::string out;
        char chunk[65536];
        for (;;) {
            const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void TearDown() override {
        server_->stop();
        work_.reset();
        runtime_.stop();
        for (auto& t : threads_)
            t.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    Answer request(http::verb method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {
                       {"Content-Type", "application/json"}}) {
        asio::io_context io;
        boost::beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, host());
        for (const auto& [name, value] : headers)
            req.set(name, value);
        req.body() = body;
        req.prepare_payload();
        http::write(stream, req);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        const auto& res = parser.get();
        return {res.result_int(), std::string(res[http::field::content_type]),
                std::string(res["Content-Security-Policy"]), res.body(),
                std::string(res["X-Frame-Options"])};
    }

    Answer invoke(const std::string& command, const std::string& body = "{}") {
        return request(http::verb::post, "/api/invoke/" + command, body);
    }

    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    db::Inbox inbox_;
    std::shared_ptr<EventBus> events_;
    std::shared_ptr<Bridge> bridge_;
    asio::io_context runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
    std::shared_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

TEST_F(HttpServerTest, ServesPageFilesWithTheirPolicy) {
    auto index = request(http::verb::get, "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(index.csp, "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(index.body, "<p>page</p>");
    auto script = request(http::verb::get, "/assets/app-1.js?v=1");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(script.body, "run()");
    EXPECT_EQ(request(http::verb::get, "/missing.js").status, 404u);
    EXPECT_EQ(request(http::verb::get, "/../index.html").status, 404u);
}

TEST_F(HttpServerTest, InvokeAnswersResultsAndRejections) {
    struct Case {
        const char* command;
        const char* body;
        unsigned status;
        std::string expected;
    };
    const Case cases[] = {
        {"get_stats", "{}", 200, R"({"total":0,"unread":0})"},
        {"get_setting", R"({"key":"theme"})", 200, R"("dark")"},
        {"get_email", R"({"id":"nope"})", 200, "null"},
        {"list_emails", R"({"limit":10.5})", 400,
         R"("list_emails: argument \"limit\" must be an integer, got a fractional number")"},
        {"export_email_eml", R"({"id":"nope"})", 400, R"("Email not found")"},
        {"no_such_command", "{}", 404, R"("unknown command \"no_such_command\"")"},
        {"get_stats", "[1,2]", 400, R"("get_stats: the body must be a JSON object")"},
        {"get_stats", "{not json", 400, R"("get_stats: the body must be a JSON object")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.body);
        auto answer = invoke(c.command, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, "application/json");
        EXPECT_EQ(answer.body, c.expected);
    }
    EXPECT_EQ(request(http::verb::get, "/api/invoke/get_stats").status, 405u);
}

TEST_F(HttpServerTest, RefusesForeignHostsOriginsContentTypesAndLargeBodies) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        std::string body;
        Headers headers;
        unsigned status;
    };
    const std::string own_origin = "http://" + host();
    const Case cases[] = {
        {"rebound host name", http::verb::post, "/api/invoke/get_stats", "{}",
         {{"Content-Type", "application/json"}, {"Host", "evil.example:" + std::to_string(port_)}}, 403},
        {"page from a rebound host", http::verb::get, "/", "", {{"Host", "evil.example"}}, 403},
        {"foreign origin", http::verb::post, "/api/invoke/delete_all_emails", "{}",
         {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
        {"foreign origin on events", http::verb::get, "/api/events", "",
         {{"Origin", "https://evil.example"}}, 403},
        {"form post", http::verb::post, "/api/invoke/delete_all_emails", "{}",
         {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"text post", http::verb::post, "/api/invoke/delete_all_emails", "{}",
         {{"Content-Type", "text/plain"}}, 415},
        {"no content type", http::verb::post, "/api/invoke/delete_all_emails", "{}", {}, 415},
        {"oversized body", http::verb::post, "/api/invoke/sanitize_html",
         R"({"html":")" + std::string(5000, 'x') + R"("})", {{"Content-Type", "application/json"}}, 413},
        {"own origin", http::verb::post, "/api/invoke/get_stats", "{}",
         {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", own_origin}}, 200},
        {"localhost name", http::verb::post, "/api/invoke/get_stats", "{}",
         {{"Content-Type", "Application/JSON"}, {"Host", "localhost:" + std::to_string(port_)}}, 200},
    };
    db::NewEmail kept;
    kept.inbox_id = inbox_.id;
    kept.raw_source = "x";
    ASSERT_TRUE(db_->insert_email(kept));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.method, c.target, c.body, c.headers).status, c.status);
    }
    // None of the refused calls ran.
    EXPECT_EQ(db_->total_email_count().value(), 1);
}

TEST_F(HttpServerTest, EventStreamDeliversEmittedEvents) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(socket, asio::buffer(req));
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "retry: 1000\n\n");
    const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    buffer.consume(buffer.size());

    util::Json payload = {{"email_id", "e1"}, {"inbox_id", "i1"}};
    events_->emit("new-email", payload);
    events_->emit("update_progress", 42);
    asio::read_until(socket, buffer, "data: 42\n\n");
    const std::string body(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    EXPECT_EQ(body, "event: new-email\ndata: {\"email_id\":\"e1\",\"inbox_id\":\"i1\"}\n\n"
                    "event: update_progress\ndata: 42\n\n");
}

// No answer of the server may be shown in another site's frame: the page, the API's JSON, the
// refusals and the event stream all say so.
TEST_F(HttpServerTest, EveryAnswerForbidsFraming) {
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        const char* csp;
    };
    const char* page_policy = "default-src 'self'; frame-ancestors 'none'";
    const char* alone = "frame-ancestors 'none'";
    const Case cases[] = {
        {"page", http::verb::get, "/", {}, 200, page_policy},
        {"asset", http::verb::get, "/assets/app-1.js", {}, 200, page_policy},
        {"missing file", http::verb::get, "/missing.js", {}, 404, alone},
        {"versioned API", http::verb::get, "/api/v1/stats", {}, 200, alone},
        {"versioned API error", http::verb::get, "/api/v1/messages/nope", {}, 404, alone},
        {"invoke",
         http::verb::post,
         "/api/invoke/get_stats",
         {{"Content-Type", "application/json"}},
         200,
         alone},
        {"foreign host", http::verb::get, "/", {{"Host", "evil.example"}}, 403, alone},
        {"foreign origin",
         http::verb::post,
         "/api/invoke/get_stats",
         {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
         403,
         alone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer =
            request(c.method, c.target, c.method == http::verb::post ? "{}" : "", c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.frame_options, "DENY");
        EXPECT_EQ(answer.csp, c.csp);
    }

    asio::io_context io;
    auto socket = connect(io);
    asio::write(socket, asio::buffer("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "\r\n\r\n");
    const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"),
              std::string::npos)
        << head;
}

// The header alone decides a refusal: a foreign request is answered without its body being read,
// whatever length it announces, and the connection is closed since the body was never taken.
TEST_F(HttpServerTest, RefusesOnTheHeaderBeforeAnyBody) {
    struct Case {
        const char* name;
        std::string head; // the request without its body, which is never sent
        const char* status_line;
    };
    const std::string own = "Host: " + host() + "\r\n";
    const Case cases[] = {
        {"foreign host, huge body",
         "POST /api/invoke/delete_all_emails HTTP/1.1\r\nHost: evil.example\r\n"
         "Content-Type: application/json\r\nContent-Length: 68719476736\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"foreign host, body within the limit",
         "POST /api/invoke/delete_all_emails HTTP/1.1\r\nHost: evil.example\r\n"
         "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"foreign host, chunked body",
         "POST /api/v1/inboxes HTTP/1.1\r\nHost: evil.example\r\n"
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"foreign origin, huge body",
         "POST /api/invoke/delete_all_emails HTTP/1.1\r\n" + own +
             "Origin: http://evil.example\r\nContent-Type: application/json\r\n"
             "Content-Length: 68719476736\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"form post, huge body",
         "POST /api/invoke/delete_all_emails HTTP/1.1\r\n" + own +
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
             "68719476736\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type\r\n"},
        {"own host, body past the limit",
         "POST /api/invoke/get_stats HTTP/1.1\r\n" + own +
             "Content-Type: application/json\r\nContent-Length: 68719476736\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    db::NewEmail kept;
    kept.inbox_id = inbox_.id;
    kept.raw_source = "x";
    ASSERT_TRUE(db_->insert_email(kept));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto socket = connect(io);
        asio::write(socket, asio::buffer(c.head));
        const std::string answer = read_to_end(socket);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(db_->total_email_count().value(), 1);

    // A client that asks before sending its body hears "100 Continue" once the header passed.
    asio::io_context io;
    auto socket = connect(io);
    asio::write(socket, asio::buffer("POST /api/invoke/get_stats HTTP/1.1\r\n" + own +
                                     "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                     "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "\r\n\r\n");
    const std::string interim(asio::buffers_begin(buffer.data()),
                              asio::buffers_begin(buffer.data()) + 25);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    buffer.consume(25);
    asio::write(socket, asio::buffer(std::string_view("{}")));
    const std::string rest =
        std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data())) +
        read_to_end(socket);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
    EXPECT_TRUE(rest.ends_with(R"({"total":1,"unread":1})")) << rest;
}

// An event stream whose client stops reading is dropped once a write has waited past the
// timeout, and the server goes on serving. The queue limit is set far above what is sent, so only
// the write's timeout can end the stream.
TEST_F(HttpServerTest, StalledEventReaderIsDropped) {
    auto options = this->options();
    options.event_write_timeout = std::chrono::milliseconds(200);
    options.max_pending_event_bytes = std::size_t{1} << 30;
    start(options);

    asio::io_context io;
    auto socket = connect(io);
    asio::write(socket, asio::buffer("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "retry: 1000\n\n");
    ASSERT_EQ(server_->open_connections(), 1u);

    // 32 MiB of events: more than the loopback socket's buffers hold on both sides.
    const util::Json payload = std::string(256 * 1024, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 128; ++i) {
        events_->emit("new-email", payload);
        sent += payload.get_ref<const std::string&>().size();
    }
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }))
        << "the stalled stream is still open";

    // The client finds the stream closed part of the way through.
    const std::string received = read_to_end(socket);
    EXPECT_LT(buffer.size() + received.size(), sent);
    events_->emit("new-email", payload); // no one is left to receive it
    EXPECT_EQ(request(http::verb::get, "/").status, 200u);
}

// A reader that falls behind by more than the stream may hold for it loses the stream (and its
// page reconnects and fetches everything again) instead of the server holding ever more. The
// write's timeout is set far beyond the test, so only the limit can end the stream.
TEST_F(HttpServerTest, AnEventReaderTooFarBehindLosesTheStream) {
    auto options = this->options();
    options.event_write_timeout = std::chrono::minutes(10);
    options.max_pending_event_bytes = 1 << 20;
    start(options);

    asio::io_context io;
    auto socket = connect(io);
    asio::write(socket, asio::buffer("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "retry: 1000\n\n");

    // 32 MiB in small events while the client reads nothing: the socket's buffers fill, then
    // what waits for them passes 1 MiB.
    const util::Json payload = std::string(4096, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 8192; ++i) {
        events_->emit("new-email", payload);
        sent += payload.get_ref<const std::string&>().size();
    }
    // Reading again, the client gets what was on its way and then the end of the stream.
    const std::string received = read_to_end(socket);
    EXPECT_LT(buffer.size() + received.size(), sent);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
    // A new reader is served as before.
    auto again = connect(io);
    asio::write(again, asio::buffer("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    asio::streambuf fresh;
    asio::read_until(again, fresh, "retry: 1000\n\n");
    events_->emit("update_progress", 3);
    asio::read_until(again, fresh, "data: 3\n\n");
}

// What cannot be read whole is refused with the connection: a header section past 16 KiB, and a
// chunked body past the limit, which announces no length to refuse it by.
TEST_F(HttpServerTest, HeadersAndChunkedBodiesPastTheirLimitsAreRefused) {
    const std::string own = "Host: " + host() + "\r\n";
    std::string chunked;
    for (int i = 0; i < 8; ++i)
        chunked += "400\r\n" + std::string(1024, 'x') + "\r\n"; // 8 KiB, twice the limit
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {"a header of 17 KiB",
         "GET /api/v1/stats HTTP/1.1\r\n" + own + "X-Padding: " + std::string(17 * 1024, 'p') +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", "Request headers too large\n"},
        {"many headers of 17 KiB together",
         "GET / HTTP/1.1\r\n" + own + [] {
             std::string many;
             for (int i = 0; i < 170; ++i)
                 many += "X-H" + std::to_string(i) + ": " + std::string(100, 'h') + "\r\n";
             return many;
         }() + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", "Request headers too large\n"},
        {"a chunked body past the limit to the API",
         "POST /api/v1/inboxes HTTP/1.1\r\n" + own +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         "HTTP/1.1 413 Payload Too Large\r\n", R"({"error":"Request body too large"})"},
        {"a chunked body past the limit to the page's channel",
         "POST /api/invoke/create_inbox HTTP/1.1\r\n" + own +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         "HTTP/1.1 413 Payload Too Large\r\n", "Request body too large\n"},
    };
    const auto inboxes = db_->list_inboxes().value().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto socket = connect(io);
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(c.request), ec);
        const std::string answer = read_to_end(socket);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with(c.body)) << answer;
    }
    EXPECT_EQ(db_->list_inboxes().value().size(), inboxes);
    // Within the limits, the same requests are served.
    const std::string padding(15 * 1024, 'p');
    EXPECT_EQ(request(http::verb::get, "/api/v1/stats", "", {{"X-Padding", padding}}).status, 200u);
}

// A mail's HTML, and a file the sender called HTML, reach a browser that opens them on their own
// under a policy that runs nothing and fetches nothing but pictures, on top of the cleaning.
TEST_F(HttpServerTest, HtmlFromAMailIsServedSandboxed) {
    db::NewEmail email;
    email.inbox_id = inbox_.id;
    email.raw_source = "x";
    email.html_body = "<p>Hello</p>";
    const auto id = db_->insert_email(email).value();
    const auto file = db_->insert_attachment(id, "page.html", "text/html", "<p>file</p>").value();
    const char* sandboxed = "default-src 'none'; img-src * data:; style-src 'unsafe-inline'; "
                            "sandbox; frame-ancestors 'none'";
    for (const std::string& target :
         {"/api/v1/messages/" + id + "/html", "/api/v1/messages/" + id + "/attachments/" + file}) {
        SCOPED_TRACE(target);
        const auto answer = request(http::verb::get, target);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_TRUE(answer.content_type.starts_with("text/html")) << answer.content_type;
        EXPECT_EQ(answer.csp, sandboxed);
    }
}

// Past the cap a connection is answered 503 and closed; those already open (an event stream among
// them) are served as before, and once one ends a new one is taken.
TEST_F(HttpServerTest, ConnectionsAreCapped) {
    auto options = this->options();
    options.max_connections = 3;
    start(options);

    asio::io_context io;
    auto stream = connect(io);
    asio::write(stream, asio::buffer("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    asio::streambuf events;
    asio::read_until(stream, events, "retry: 1000\n\n");
    auto idle = connect(io);
    auto kept_alive = connect(io);
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(kept_alive, asio::buffer(get));
    asio::streambuf page;
    asio::read_until(kept_alive, page, "<p>page</p>");
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));

    auto refused = connect(io);
    const std::string answer = read_to_end(refused);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("Too many connections, try again later\n")) << answer;
    EXPECT_EQ(server_->open_connections(), 3u);

    // The open ones still work: the page again on the kept-alive connection, an event on the
    // stream.
    page.consume(page.size());
    asio::write(kept_alive, asio::buffer(get));
    asio::read_until(kept_alive, page, "<p>page</p>");
    events_->emit("update_progress", 7);
    asio::read_until(stream, events, "data: 7\n\n");

    idle.close();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
    EXPECT_EQ(request(http::verb::get, "/").status, 200u);
}

} // namespace
} // namespace quillmere::app
