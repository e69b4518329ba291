// The capture path keeps going while a link check hangs on a server that never answers.
#include "app/pipeline.hpp"
#include "smtp/server.hpp"

#include "support/smtp_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace quillmere::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(CapturePath, HangingLinkDoesNotHoldUpTheNextSmtpTransaction) {
    testing::TempDir dir;
    auto db = *db::Database::open(dir / "quillmere.db");

    // A web server that accepts and then never says a word.
    asio::io_context silent_io;
    tcp::acceptor silent(silent_io, {asio::ip::address_v4::loopback(), 0});
    std::vector<tcp::socket> held;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread silent_thread([&] {
        while (!stopping) {
            tcp::socket socket(silent_io);
            boost::system::error_code ec;
            silent.accept(socket, ec);
            if (ec || stopping)
                return;
            held.push_back(std::move(socket));
            ++accepted;
        }
    });
    const std::string hanging_url =
        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/never";

    // One runtime thread: if the link check blocked it, nothing else could run.
    asio::io_context runtime(1);
    auto work = asio::make_work_guard(runtime);
    auto [server, receiver] = smtp::SmtpServer::create(runtime.get_executor(), "127.0.0.1", 0);
    asio::co_spawn(
        runtime, [s = server]() -> asio::awaitable<void> { (void)co_await s->run(); },
        asio::detached);
    checker::Options slow;
    slow.timeout = std::chrono::seconds(60);
    auto events = std::make_shared<EventBus>();
    asio::co_spawn(runtime, run_pipeline(events, db, std::move(receiver), {slow, nullptr}),
                   asio::detached);
    std::thread runtime_thread([&] { runtime.run(); });
    while (!server->local_endpoint())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto client = std::make_unique<testing::SmtpClient>(server->local_endpoint()->port());
    auto send_message = [&](const std::string& body) {
        return client->transaction("a@example.com", {"b@example.com"},
                                   "Subject: s\r\n\r\n" + body + "\r\n");
    };
    ASSERT_TRUE(client->reply().starts_with("220 "));
    ASSERT_TRUE(client->exchange("HELO t\r\n").ends_with("250 OK\r\n"));

    ASSERT_EQ(send_message("Look at " + hanging_url), "250 OK message queued\r\n");
    // Wait until the first message's check is really hanging on the silent server.
    while (accepted == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(send_message("No links here"), "250 OK message queued\r\n");
    while (db->total_email_count().value() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Both messages are stored while the first one's link is still being waited for.
    const auto stored = db->list_emails(std::nullopt, -1, 0).value();
    ASSERT_EQ(stored.size(), 2u);
    const auto links = db->get_link_checks(stored[1].id).value();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].status, "pending");

    // Let the hanging request fail so that nothing is in flight when the runtime goes.
    stopping = true;
    tcp::socket wake(silent_io);
    wake.connect(silent.local_endpoint());
    silent_thread.join();
    held.clear();
    while (db->get_link_checks(stored[1].id).value()[0].status == "pending")
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.reset();
    server->stop();
    work.reset();
    runtime_thread.join();
}

} // namespace
} // namespace quillmere::app
