// The SMTP status the page shows: the reason in words, and the task that follows the listener.
#include "commands/smtp_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::commands {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SmtpStatus, ListenErrorsAreToldAsTheirCause) {
    // The table pairs a system error message with a port. Address in use, permission denied and
    // address not available must each become a short cause naming the port or the host. The last
    // case shows that any other text is passed through unchanged.
    const auto text = [](int code) { return std::generic_category().message(code); };
    struct Case {
        // The platform's own wording for each errno is used, so the cases match whatever text the
        // listener reports on this system.
        std::string error;
        std::uint16_t port;
        const char* expected;
    };
    const Case cases[] = {
        {text(EADDRINUSE), 1025, "port 1025 is in use"},
        {text(EACCES), 25, "port 25 needs privileges"},
        {text(EADDRNOTAVAIL), 1025, "address 10.9.8.7 is not on this machine"},
        {"could not resolve to any address", 1025, "could not resolve to any address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(describe_listen_error(c.error, "10.9.8.7", c.port), c.expected);
    }
}

TEST(SmtpStatus, JsonNamesStateAddressAndReason) {
    // A default-constructed status serialises as state "starting", empty host, port 0 and a null
    // reason. An empty reason also comes out as null rather than "".
    EXPECT_EQ(util::dump_json(to_json({})),
              R"({"state":"starting","host":"","port":0,"reason":null})");
    EXPECT_EQ(util::dump_json(to_json({SmtpStatus::State::listening, "127.0.0.1", 11025, {}})),
              R"({"state":"listening","host":"127.0.0.1","port":11025,"reason":null})");
    EXPECT_EQ(util::dump_json(to_json(
                  {SmtpStatus::State::not_listening, "127.0.0.1", 1025, "port 1025 is in use"})),
              R"({"state":"not_listening","host":"127.0.0.1","port":1025,)"
              R"("reason":"port 1025 is in use"})");
}

// Runs the server on this fixture's io_context in a separate thread. TearDown stops the context
// before joining, so the thread returns even if the server is still waiting on its socket.
class RunAndReport : public ::testing::Test {
protected:
    void TearDown() override {
        runtime_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    // Runs the server on `port` and waits for the status that is not "starting" any more.
    std::vector<std::string> announced_until_settled(std::uint16_t port) {
        // The callback runs on the runtime thread. The mutex guards announced_ against the test
        // thread. settled_once_ ensures set_value is called only once, because a second call on
        // the promise would throw.
        auto board = std::make_shared<SmtpStatusBoard>([this](const SmtpStatus& status) {
            std::lock_guard lock(mutex_);
            announced_.push_back(util::dump_json(to_json(status)));
            if (status.state != SmtpStatus::State::starting && !settled_once_) {
                settled_once_ = true;
                settled_.set_value();
            }
        });
        board_ = board;
        auto [server, receiver] =
            smtp::SmtpServer::create(runtime_.get_executor(), "127.0.0.1", port);
        server_ = server;
        // The completion handler drops both the exception and the result. The test sees outcomes
        // only through the board's announcements.
        asio::co_spawn(runtime_, run_and_report(server, "127.0.0.1", port, board),
                       [](std::exception_ptr, std::expected<void, std::string>) {});
        // run starts after co_spawn has queued the coroutine, so the context has work and does not
        // return at once.
        thread_ = std::thread([this] { runtime_.run(); });
        // Blocks until the first status other than "starting". The returned vector holds
        // everything announced up to then, including the starting entry.
        settled_.get_future().wait();
        std::lock_guard lock(mutex_);
        return announced_;
    }

    asio::io_context runtime_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> announced_;
    std::promise<void> settled_;
    bool settled_once_ = false;
    std::shared_ptr<SmtpStatusBoard> board_;
    std::shared_ptr<smtp::SmtpServer> server_;
};

TEST_F(RunAndReport, APortHeldByAnotherProgramIsNotListeningWithTheReason) {
    asio::io_context other;
    // Binding port 0 lets the system pick a free port. Keeping holder open makes the server's bind
    // on that port fail as already in use.
    tcp::acceptor holder(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = holder.local_endpoint().port();
    const auto p = std::to_string(port);
    EXPECT_EQ(announced_until_settled(port),
              (std::vector<std::string>{R"({"state":"starting","host":"127.0.0.1","port":)" + p +
                                            R"(,"reason":null})",
                                        R"({"state":"not_listening","host":"127.0.0.1","port":)" +
                                            p + R"(,"reason":"port )" + p + R"( is in use"})"}));
    // The board's current status must equal the last announcement.
    EXPECT_EQ(get_smtp_status(*board_).value(), util::Json::parse(announced_.back()));
}

TEST_F(RunAndReport, ListeningReportsTheBoundPort) {
    // Port 0 asks for any free port, so the status must report the port actually bound, never 0.
    const auto announced = announced_until_settled(0);
    ASSERT_EQ(announced.size(), 2u);
    const auto status = util::Json::parse(announced.back());
    EXPECT_EQ(status["state"], "listening");
    EXPECT_EQ(status["host"], "127.0.0.1");
    EXPECT_EQ(status["port"], server_->local_endpoint()->port());
    EXPECT_NE(status["port"], 0);
    server_->stop();
}

} // namespace
} // namespace quillmere::commands
