// Who may use a running program: its refusals, seen through the built executable as a client
// sees them. Off loopback the API asks for a token (made up when none is given) and takes only
// addresses as host names; the event stream alone takes the token as a parameter; a token too
// short to be safe never starts the program; the command line finds the token in its
// environment.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::app {
namespace {

namespace asio = boost::asio;
using testing::ChildProcess;
using testing::TempDir;

// `quillmere --headless` with `args`, read up to the line that says where SMTP listens; `lines`
// is what it printed on the way.
struct Running {
    std::unique_ptr<ChildProcess> process;
    std::vector<std::string> lines;
    std::uint16_t http_port = 0;

    // The printed line that starts with `prefix`, without the prefix.
    std::optional<std::string> printed(std::string_view prefix) const {
        for (const auto& line : lines)
            if (line.starts_with(prefix))
                return line.substr(prefix.size());
        return std::nullopt;
    }
};

// The SMTP server always gets an ephemeral loopback port, and the caller's args follow the fixed
// ones. The child runs with QUILLMERE_LOG=warn.
Running start(const std::filesystem::path& data, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::built_program("quillmere"),
                                     "--headless",
                                     "--data-dir",
                                     data.string(),
                                     "--smtp",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    Running running{
        std::make_unique<ChildProcess>(argv, std::vector<std::string>{"QUILLMERE_LOG=warn"})};
    // Reading stops at the SMTP line, or when read_line gives nothing within 60 seconds. A start
    // that fails therefore returns with the lines it printed and http_port still 0.
    while (auto line = running.process->read_line(std::chrono::seconds(60))) {
        running.lines.push_back(*line);
        if (line->starts_with("Page: http://")) {
            const auto rest = line->substr(std::string_view("Page: http://").size());
            const auto colon = rest.rfind(':', rest.find('/'));
            running.http_port = static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)));
        }
        if (line->starts_with("SMTP: "))
            break;
    }
    return running;
}

struct Reply {
    unsigned status = 0;
    std::string head; // the status line and the headers
    std::string body;
};

// One request on a connection of its own to 127.0.0.1:port, read until the server closes it
// (or, for an event stream, until its first blank line after the opening comment).
Reply exchange(std::uint16_t port, const std::string& request, bool stream = false) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    // A 30-second receive limit makes recv and read_until give up instead of waiting forever on a
    // server that neither answers nor closes.
    const timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(request));
    std::string all;
    // An event stream stays open, so reading to the close would only end at the time limit.
    // Instead, the headers are read, and for a 200 the reading goes on to the first "retry: 1000"
    // line. Errors stay in ec and are ignored, which keeps whatever arrived.
    if (stream) {
        asio::streambuf buffer;
        boost::system::error_code ec;
        asio::read_until(socket, buffer, "\r\n\r\n", ec);
        // read_until can read past its delimiter, so the text is taken from the whole buffer and
        // not only up to the match.
        all.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        if (all.starts_with("HTTP/1.1 200")) {
            asio::read_until(socket, buffer, "retry: 1000\n\n", ec);
            all.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        }
    } else {
        char chunk[65536];
        // Every request sends Connection: close, so the server closes the socket and the loop
        // ends. n <= 0 also ends it on an error or at the receive limit.
        for (;;) {
            const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    Reply reply;
    // With no blank line, the head is everything that arrived and the body is empty.
    const auto end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    reply.body = end == std::string::npos ? "" : all.substr(end + 4);
    // Characters 9 to 11 are the status code. A reply without the HTTP/1.1 status line keeps
    // status 0.
    if (all.starts_with("HTTP/1.1 "))
        reply.status = static_cast<unsigned>(std::stoi(all.substr(9, 3)));
    return reply;
}

std::string get(const std::string& target, const std::string& host,
                const std::string& authorization = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
           "Connection: close\r\n\r\n";
}

std::string post(const std::string& target, const std::string& host,
                 const std::string& authorization = "") {
    // The body is the two bytes {}, which matches the fixed Content-Length of 2.
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

TEST(Access, OffLoopbackTheApiAsksForAMadeUpTokenAndTakesOnlyAddressesAsHosts) {
    TempDir dir;
    auto program = start(dir / "data", {"--http", "0.0.0.0:0"});
    ASSERT_NE(program.http_port, 0) << program.process->error_output();
    const std::string port = std::to_string(program.http_port);
    // The page's address carries the token in its fragment, which no request sends.
    const auto page = program.printed("Page: ");
    ASSERT_TRUE(page);
    const auto at = page->find("/#token=");
    ASSERT_NE(at, std::string::npos) << *page;
    EXPECT_EQ(page->substr(0, at), "http://0.0.0.0:" + port);
    // Offset 8 skips the eight characters of "/#token=", which leaves only the token.
    const std::string token = page->substr(at + 8);
    EXPECT_GE(token.size(), 32u) << "a made-up token must be long enough not to be guessed";
    EXPECT_EQ(program.printed("API: "),
              "http://0.0.0.0:" + port + "/api/v1 (Authorization: Bearer " + token + ")");
    const std::string bearer = "Bearer " + token;

    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    // Every request is sent to 127.0.0.1. Only the Host header varies, which exercises the host
    // check without a second machine.
    const std::string loopback = "127.0.0.1:" + port;
    // The 401 rows cover a missing token, a token one character longer, the page's channel and the
    // event stream. With the token, an IPv4 or IPv6 address as Host gets 200, and so does the page
    // without any token. A name as Host gets 403 even with the right token.
    const Case cases[] = {
        {"API without the token", get("/api/v1/stats", loopback), 401},
        {"API with another token", get("/api/v1/stats", loopback, bearer + "x"), 401},
        {"page's channel without the token", post("/api/invoke/get_stats", loopback), 401},
        {"event stream without the token", get("/api/events", loopback), 401},
        {"API with the token", get("/api/v1/stats", loopback, bearer), 200},
        {"page's channel with the token", post("/api/invoke/get_stats", loopback, bearer), 200},
        // Reached from another machine, by the address the user typed.
        {"an IPv4 address as the host", get("/api/v1/stats", "192.0.2.7:" + port, bearer), 200},
        {"an IPv6 address as the host", get("/api/v1/stats", "[2001:db8::7]:" + port, bearer), 200},
        {"the page by address, which needs no token", get("/", "192.0.2.7:" + port), 200},
        // A name could be an attacker's domain rebound to this machine: the token does not help.
        {"a name as the host", get("/api/v1/stats", "quillmere.example:" + port, bearer), 403},
        {"the page by a name", get("/", "quillmere.example:" + port), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = exchange(program.http_port, c.request);
        EXPECT_EQ(reply.status, c.status) << reply.head << "\n" << reply.body;
        // Each 401 must also name the Bearer scheme in WWW-Authenticate.
        if (c.status == 401)
            EXPECT_NE(reply.head.find("\r\nWWW-Authenticate: Bearer"), std::string::npos)
                << reply.head;
    }
    // After the stop request the program must exit with status 0 and must have warned on its error
    // output that the API asks for the token.
    program.process->terminate();
    EXPECT_EQ(program.process->wait(), 0);
    EXPECT_NE(program.process->error_output().find("The HTTP server listens on 0.0.0.0, which is "
                                                   "not a loopback address; its API asks for "
                                                   "the token"),
              std::string::npos)
        << program.process->error_output();
}

TEST(Access, OnlyTheEventStreamTakesTheTokenAsAParameter) {
    TempDir dir;
    // 23 printable characters with no spaces, which is enough for the 16-character minimum that
    // the next test checks.
    const std::string token = "0123456789abcdef-stream";
    auto program = start(dir / "data", {"--http", "127.0.0.1:0", "--api-token", token});
    ASSERT_NE(program.http_port, 0) << program.process->error_output();
    const std::string host = "127.0.0.1:" + std::to_string(program.http_port);
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    // Only /api/events reads ?token=. The same parameter on the API or the page's channel still
    // gets 401, and an empty or one-longer value is refused on the stream too.
    const Case cases[] = {
        {"event stream with the token as a parameter", get("/api/events?token=" + token, host),
         200},
        {"event stream with another token as a parameter",
         get("/api/events?token=" + token + "x", host), 401},
        {"event stream with an empty parameter", get("/api/events?token=", host), 401},
        {"API with the token as a parameter", get("/api/v1/stats?token=" + token, host), 401},
        {"page's channel with the token as a parameter",
         post("/api/invoke/get_stats?token=" + token, host), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stream mode is used only for the 200 case. The refusals close the connection, but an
        // accepted stream stays open and would hold the plain read until its time limit.
        const auto reply = exchange(program.http_port, c.request, c.status == 200);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        if (c.status == 200) {
            EXPECT_NE(reply.head.find("\r\nContent-Type: text/event-stream"), std::string::npos)
                << reply.head;
            // The stream starts with its opening comment and the retry line that exchange reads up
            // to.
            EXPECT_TRUE(reply.body.ends_with("retry: 1000\n\n")) << reply.body;
        }
    }
}

TEST(Access, ATokenTooShortToBeSafeNeverStartsTheProgram) {
    struct Case {
        const char* name;
        std::string token;
    };
    // Every case is refused before anything is served. 15 characters is one short of 16; a space
    // or DEL (0x7f) breaks the printable-without-spaces rule; an empty value is refused as well.
    const Case cases[] = {
        {"15 characters", "0123456789abcde"},
        {"long enough, with a space", "0123456789 abcdef"},
        {"long enough, with a control character", "0123456789abcdef\x7f"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ChildProcess child({testing::built_program("quillmere"), "--headless", "--data-dir",
                            (dir / "data").string(), "--http", "127.0.0.1:0", "--smtp",
                            "127.0.0.1:0", "--api-token", c.token});
        // No stdout line means neither server printed where it listens.
        EXPECT_EQ(child.read_line(), std::nullopt) << "it printed where it serves";
        EXPECT_EQ(child.wait(), 2);
        // For the empty token, only the option's name is checked in the message. Every other case
        // must carry the full rule.
        EXPECT_NE(child.error_output().find(c.token.empty() ? "--api-token"
                                                            : "--api-token needs 16 or more "
                                                              "printable characters without "
                                                              "spaces"),
                  std::string::npos)
            << child.error_output();
        // The refusal comes before the data directory is created.
        EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "a refused start made its store";
    }
}

// What `quillmere list` says against a program that asks for a token, by where the token comes
// from: the option wins over the environment.
TEST(Access, TheCommandLineTakesTheTokenFromItsOptionOrItsEnvironment) {
    TempDir dir;
    const std::string token = "0123456789abcdef-command-line";
    auto program = start(dir / "data", {"--http", "127.0.0.1:0", "--api-token", token});
    ASSERT_NE(program.http_port, 0) << program.process->error_output();
    const std::string url = "http://127.0.0.1:" + std::to_string(program.http_port);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
    };
    // QUILLMERE_API_TOKEN is set in every case, empty when no token is meant. --token wins when
    // given. A wrong token from either source ends with status 2 and "Unauthorized" on the error
    // output.
    const Case cases[] = {
        {"no token", {}, {"QUILLMERE_API_TOKEN="}, 2},
        {"the environment's", {}, {"QUILLMERE_API_TOKEN=" + token}, 0},
        {"another in the environment", {}, {"QUILLMERE_API_TOKEN=" + token + "x"}, 2},
        {"the option's", {"--token", token}, {"QUILLMERE_API_TOKEN="}, 0},
        {"the option's over another in the environment",
         {"--token", token},
         {"QUILLMERE_API_TOKEN=" + token + "x"},
         0},
        {"another in the option over the environment's",
         {"--token", token + "x"},
         {"QUILLMERE_API_TOKEN=" + token},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {testing::built_program("quillmere"), "list", "--url", url};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess client(argv, c.env);
        // The store is empty, so a successful list prints no line, and its error output must be
        // empty.
        EXPECT_EQ(client.read_line(), std::nullopt) << "the store is empty";
        EXPECT_EQ(client.wait(), c.status) << client.error_output();
        if (c.status == 2)
            EXPECT_NE(client.error_output().find("Unauthorized"), std::string::npos)
                << client.error_output();
        else
            EXPECT_EQ(client.error_output(), "");
    }
}

} // namespace
} // namespace quillmere::app
