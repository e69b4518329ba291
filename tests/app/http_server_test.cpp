// The headless HTTP server over real loopback sockets: files, invoke, events and the refusals.
#include "app/http_server.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        inbox_ = *db_->get_or_create_default_inbox();
        events_ = std::make_shared<EventBus>();
        auto bridge = std::make_shared<Bridge>(db_, events_, runtime_.get_executor(),
                                               [](std::move_only_function<void()> w) { w(); });
        PageFiles page{{{"/index.html", "text/html; charset=utf-8", "<p>page</p>"},
                        {"/assets/app-1.js", "text/javascript; charset=utf-8", "run()"}},
                       "default-src 'self'"};
        HttpOptions options;
        options.port = 0;
        options.max_body_bytes = 4096;
        auto started = HttpServer::start(runtime_.get_executor(), options, bridge, events_, page);
        ASSERT_TRUE(started) << started.error();
        server_ = *started;
        port_ = server_->local_endpoint().port();
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { runtime_.run(); });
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
                std::string(res["Content-Security-Policy"]), res.body()};
    }

    Answer invoke(const std::string& command, const std::string& body = "{}") {
        return request(http::verb::post, "/api/invoke/" + command, body);
    }

    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    db::Inbox inbox_;
    std::shared_ptr<EventBus> events_;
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
    EXPECT_EQ(index.csp, "default-src 'self'");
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

} // namespace
} // namespace quillmere::app
