// The capture server's limits, its queue (back-pressure, and the two ways the queue ends) and
// the listener's life: binding, its failures, log lines and stop. Running out of descriptors is
// in descriptors/, built apart.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillmere::smtp {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Replies are compared byte for byte with what Client returns, CR LF included.
const std::string greeting = "220 Quillmere SMTP Ready\r\n";
const std::string ok = "250 OK\r\n";
const std::string queued = "250 OK message queued\r\n";
const std::string start_input = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
const std::string too_big = "552 Message size exceeds fixed maximum message size\r\n";

// `count` lines of `width` bytes each, CR LF included.
std::string lines_of(std::size_t count, std::size_t width, char fill = 'x') {
    // Each line is width - 2 fill bytes plus CR LF. For example, lines_of(10, 10) is 10 lines of 8
    // 'x' characters, 100 bytes in all. width must be at least 2.
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(width - 2, fill) + "\r\n";
    return text;
}

// Uses EXPECT, not ASSERT. On a time-out the test goes on with whatever record Taken holds, and
// the caller's comparison fails as well.
RawSmtpMessage take_record(TestServer& server) {
    auto taken = server.take();
    EXPECT_EQ(taken.kind, Taken::Kind::record) << "no record was queued";
    // Its envelope and data; how it came has tests of its own.
    taken.record.origin = {};
    // Clearing origin first makes a brace-built RawSmtpMessage of sender, recipients and data
    // compare equal.
    return std::move(taken.record);
}

TEST(Smtp, MessagesOverTheSizeLimitAreRefusedAndTheSessionGoesOn) {
    struct Case {
        std::string name;
        std::string body; // without the final "."
        std::string reply;
        std::string stored; // when queued
    };
    Limits limits;
    // The message limit of 100 bytes is far below the 1000-byte line limit, so the cases test the
    // message limit and not the line limit.
    limits.max_message_bytes = 100;
    limits.max_line_bytes = 1000;
    // "At the limit once unstuffed" sends 2 + 9 + 90 = 101 bytes but stores 100, so the limit
    // counts unstuffed bytes. "One byte over" adds a bare LF to the 100 bytes. The dot-line case
    // sends 200 bytes before "..", so the reply must wait for the real terminator.
    const Case cases[] = {
        {"exactly the limit", lines_of(10, 10), queued, lines_of(10, 10)},
        {"one byte over", lines_of(10, 10) + "\n", too_big, ""},
        {"at the limit once unstuffed", ".." + lines_of(1, 9) + lines_of(9, 10), queued,
         "." + lines_of(1, 9) + lines_of(9, 10)},
        {"one line longer than the limit and the line cap", lines_of(1, 5000), too_big, ""},
        {"many lines", lines_of(1000, 10), too_big, ""},
        {"a dot line after the limit is data, not the end",
         lines_of(20, 10) + "..\r\n" + lines_of(2, 10), too_big, ""},
    };
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so one case's state cannot leak into the next.
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("MAIL FROM:<a@example.com>\r\n"), ok);
        EXPECT_EQ(client.exchange("RCPT TO:<b@example.com>\r\n"), ok);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        // The body and the terminator go in one write. The refusal comes only after ".", never in
        // the middle of the data.
        EXPECT_EQ(client.exchange(c.body + ".\r\n"), c.reply);
        if (c.reply == queued) {
            EXPECT_EQ(take_record(server),
                      (RawSmtpMessage{"a@example.com", {"b@example.com"}, c.stored}));
        }
        // The refused transaction is gone; the next one on the same connection stands alone.
        EXPECT_EQ(client.exchange("MAIL FROM:<next@example.com>\r\n"), ok);
        // No RCPT TO is sent. DATA is accepted anyway, and the record shows an empty recipient
        // list.
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange("small\r\n.\r\n"), queued);
        EXPECT_EQ(take_record(server), (RawSmtpMessage{"next@example.com", {}, "small\r\n"}));
    }
}

TEST(Smtp, CommandLinesOverTheLineLimitEndTheSession) {
    Limits limits;
    limits.max_line_bytes = 64;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    {
        SCOPED_TRACE("a command line of exactly the limit");
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // "NOOP " is 5 bytes, plus 57 'x' and CR LF, 64 bytes in all, so the limit includes the
        // line ending.
        EXPECT_EQ(client.exchange("NOOP " + std::string(64 - 7, 'x') + "\r\n"), ok);
    }
    {
        SCOPED_TRACE("a data line longer than the line limit is content");
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // DATA with no MAIL FROM is accepted, which gives the record an empty sender.
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        // 500-byte lines are well past the 64-byte limit and are still stored, so the limit
        // applies to command lines only.
        EXPECT_EQ(client.exchange(lines_of(3, 500) + ".\r\n"), queued);
        EXPECT_EQ(take_record(server), (RawSmtpMessage{"", {}, lines_of(3, 500)}));
    }
    struct Case {
        std::string name;
        std::string sent;
    };
    const Case cases[] = {
        {"one byte over", "NOOP " + std::string(64 - 6, 'x') + "\r\n"},
        // The session ends as soon as the limit is passed, without waiting for a line end.
        {"a long line that never ends", std::string(100000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log first means wait_for can only match this case's session.
        SmtpLog::get().clear();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // send()'s result is not checked. For the 100000-byte line, the server may close before
        // all of it is written.
        client.send(c.sent);
        EXPECT_TRUE(client.closed_without_reply());
        EXPECT_TRUE(
            SmtpLog::get().wait_for("warning SMTP session error: line longer than 64 bytes"));
    }
}

TEST(Smtp, IdleSessionsAreClosedAndActiveOnesAreNot) {
    Limits limits;
    limits.idle_timeout = 300ms;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    {
        SCOPED_TRACE("silent after the greeting");
        SmtpLog::get().clear();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // Returns once the server closes after the 300 ms idle time-out, with no 421 or other
        // reply sent first.
        EXPECT_TRUE(client.closed_without_reply());
        EXPECT_TRUE(SmtpLog::get().wait_for("warning SMTP session error: idle time-out"));
    }
    {
        SCOPED_TRACE("silent in the middle of a message: nothing is queued");
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        // Part of a message with no terminator: the idle time-out has to drop it instead of
        // queueing it.
        ASSERT_TRUE(client.send("half a message\r\n"));
        EXPECT_TRUE(client.closed_without_reply());
        // The 200 ms wait comes after the close, so a record would already be in the queue if one
        // had been made.
        EXPECT_EQ(server.take(200ms).kind, Taken::Kind::timed_out);
    }
    {
        SCOPED_TRACE("a command every 200 ms for twice the time-out");
        // A longer time-out than above, so that a slow test machine cannot stretch the pauses
        // between commands into idleness.
        limits.idle_timeout = 1s;
        TestServer patient(limits);
        ASSERT_TRUE(patient.wait_listening());
        Client client(patient.port());
        EXPECT_EQ(client.reply(), greeting);
        // Ten pauses of 200 ms make 2 s, twice the 1 s time-out. Each pause stays under it, so
        // only the gaps count as idle time, not the whole session.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(client.exchange("NOOP\r\n"), ok);
        }
    }
}

TEST(Smtp, RecipientsAndSessionsAreBoundedAndTheRestGoesOn) {
    Limits limits;
    limits.max_recipients = 3;
    limits.max_sessions = 2;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    {
        SCOPED_TRACE("one session too many");
        Client first(server.port());
        Client second(server.port());
        EXPECT_EQ(first.reply(), greeting);
        EXPECT_EQ(second.reply(), greeting);
        Client third(server.port());
        // The third connection is over max_sessions, so it gets a 421 right away instead of the
        // greeting, then the close.
        EXPECT_EQ(third.reply(), "421 4.3.2 Too many connections, try again later\r\n");
        EXPECT_TRUE(third.closed_without_reply());
        EXPECT_EQ(first.exchange("NOOP\r\n"), ok);
        EXPECT_EQ(second.exchange("QUIT\r\n"), "221 Bye\r\n");
    }
    // The sessions above end as the server notices their clients are gone; then a place is free.
    std::unique_ptr<Client> client;
    // Up to 100 tries 20 ms apart. A connection that gets anything other than the greeting (the
    // 421 above) is dropped and retried until a session slot is free.
    for (int i = 0; i < 100 && !client; ++i) {
        client = std::make_unique<Client>(server.port());
        if (client->reply() != greeting) {
            client.reset();
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(client) << "no place became free";
    {
        SCOPED_TRACE("one recipient too many");
        // RCPT with no MAIL FROM first. The server accepts it into the current transaction.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client->exchange("RCPT TO:<r" + std::to_string(i) + "@example.com>\r\n"), ok);
        // The fourth recipient is refused, but the three already accepted stay, and DATA goes on
        // with them.
        EXPECT_EQ(client->exchange("RCPT TO:<r3@example.com>\r\n"),
                  "452 4.5.3 Too many recipients\r\n");
        EXPECT_EQ(client->exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client->exchange("body\r\n.\r\n"), queued);
        EXPECT_EQ(take_record(server).to,
                  (std::vector<std::string>{"r0@example.com", "r1@example.com", "r2@example.com"}));
        // A new transaction has room again.
        EXPECT_EQ(client->exchange("RCPT TO:<again@example.com>\r\n"), ok);
    }
}

TEST(Smtp, EnvelopeAndHeaderSectionAreBounded) {
    Limits limits;
    limits.max_envelope_bytes = 40;
    limits.max_header_bytes = 64;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    // The envelope bound counts address bytes: the sender's plus every recipient's. Overflowing it
    // with a recipient gives 452 "Too many recipients", not the 552 a sender that alone is too
    // long gets.
    const std::string envelope_too_big = "552 5.3.4 Envelope size exceeds limit\r\n";
    const std::string too_many = "452 4.5.3 Too many recipients\r\n";
    struct Step {
        std::string line;
        std::string reply;
    };
    const Step steps[] = {
        {"MAIL FROM:<" + std::string(41, 's') + ">\r\n", envelope_too_big},
        {"MAIL FROM:<sender@example.com>\r\n", ok},    // 18 bytes
        {"RCPT TO:<" + std::string(23, 'r') + ">\r\n", too_many}, // 18 + 23 > 40
        {"RCPT TO:<to@example.com>\r\n", ok},          // 32
        {"RCPT TO:<123456789>\r\n", too_many},         // 41
        {"MAIL FROM:<s@example.com>\r\n", ok},         // a shorter sender frees room: 27
        {"RCPT TO:<1234567>\r\n", ok},                 // 34
        {"DATA\r\n", start_input},
        // The header section alone is over its bound; the session goes on.
        {"Subject: " + std::string(60, 'h') + "\r\n\r\nbody\r\n.\r\n",
         "552 5.3.4 Message header size exceeds limit\r\n"},
        {"DATA\r\n", start_input},
        // A long body is not part of the header section.
        {"Subject: s\r\n\r\n" + lines_of(4, 40) + ".\r\n", queued},
    };
    for (const auto& step : steps) {
        // Only the first 40 characters of each command go into the trace, to keep long test lines
        // short in the output.
        SCOPED_TRACE(step.line.substr(0, 40));
        EXPECT_EQ(client.exchange(step.line), step.reply);
    }
    // Only the last message was queued; 818 checks that the refused one left nothing behind.
    const auto record = take_record(server);
    EXPECT_EQ(record.data, "Subject: s\r\n\r\n" + lines_of(4, 40));
    EXPECT_EQ(server.take(200ms).kind, Taken::Kind::timed_out) << "the refused message was queued";
}

TEST(Smtp, SessionsTogetherHoldABoundedAmount) {
    Limits limits;
    limits.max_held_bytes = 4096;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    const std::string no_storage = "452 4.3.1 Insufficient system storage\r\n";
    // The sender line holds about 3000 of the 4096 bytes shared by all sessions.
    const std::string big_sender = "MAIL FROM:<" + std::string(3000, 's') + ">\r\n";
    Client holder(server.port()), other(server.port());
    EXPECT_EQ(holder.reply(), greeting);
    EXPECT_EQ(other.reply(), greeting);
    EXPECT_EQ(holder.exchange(big_sender), ok);

    // 3000 bytes are held: 2000 more do not fit, in the envelope or in the data.
    EXPECT_EQ(other.exchange("RCPT TO:<" + std::string(2000, 'r') + ">\r\n"), no_storage);
    EXPECT_EQ(other.exchange("DATA\r\n"), start_input);
    // 20 lines of 100 bytes make 2000 bytes, which do not fit; five lines, 500 bytes, do (3500 in
    // all).
    EXPECT_EQ(other.exchange(lines_of(20, 100) + ".\r\n"), no_storage);
    EXPECT_EQ(other.exchange("DATA\r\n"), start_input);
    EXPECT_EQ(other.exchange(lines_of(5, 100) + ".\r\n"), queued) << "what fits is kept";
    EXPECT_EQ(take_record(server).data, lines_of(5, 100));

    // A transaction that ends gives its bytes back, however it ends.
    EXPECT_EQ(holder.exchange("RSET\r\n"), ok);
    EXPECT_EQ(other.exchange("DATA\r\n"), start_input);
    EXPECT_EQ(other.exchange(lines_of(20, 100) + ".\r\n"), queued);
    EXPECT_EQ(take_record(server).data, lines_of(20, 100));
    EXPECT_EQ(holder.exchange(big_sender), ok);
    // holder shuts down its sending side with a transaction open. The server sees the stream end,
    // closes the session, and must free the 3000 bytes it held.
    holder.finish_sending(); // the client goes away in the middle of its transaction
    std::string answer;
    // Up to 100 tries 20 ms apart, because the server frees the bytes only once it notices holder
    // has gone.
    for (int i = 0; i < 100 && answer != queued; ++i) {
        EXPECT_EQ(other.exchange("DATA\r\n"), start_input);
        answer = other.exchange(lines_of(20, 100) + ".\r\n");
        if (answer != queued)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answer, queued) << "the bytes of a session that ended were never given back";
}

// The queue is bounded at 100 bytes counted over records sent but not yet answered, not only those
// still waiting in the channel.
TEST(Smtp, TheQueueIsBoundedInBytesUntilEachRecordIsAnswered) {
    // One thread, the test's own: settle() runs everything that can run, so after it a send
    // that has not reached the channel is one that waits for room, not one that is late.
    asio::io_context runtime;
    // make_message_queue returns a sender and a receiver pair. Both are driven on this io_context
    // and nowhere else, so nothing moves between settle() calls.
    auto [sender, receiver] = make_message_queue(runtime.get_executor(), 100);
    auto settle = [&] {
        runtime.restart();
        runtime.poll();
    };
    using Outcome = std::optional<std::expected<void, std::string>>;
    // Each send gets its own outcome. The optional is empty while the send is pending and holds
    // its result once the coroutine finishes.
    auto send = [&, &sender = sender](std::string data) {
        auto outcome = std::make_shared<Outcome>();
        // The exception_ptr is ignored. The outcome is set only from the returned expected.
        asio::co_spawn(runtime, sender.send({"", {}, std::move(data)}),
                       [outcome](std::exception_ptr, std::expected<void, std::string> sent) {
                           *outcome = std::move(sent);
                       });
        return outcome;
    };
    // settle() runs before each try_receive, so a record that can reach the channel has done so.
    auto take = [&, &receiver = receiver] {
        settle();
        return receiver.try_receive();
    };
    // A record larger than the whole bound still goes when nothing else is waiting.
    auto huge = send(std::string(150, 'h'));
    // 150 bytes is over the 100-byte bound, but the queue is empty, so the record goes through.
    auto first = take();
    ASSERT_TRUE(first);
    auto a = send(std::string(60, 'a'));
    // 150 + 60 bytes are unanswered, so the 60-byte record waits for room and its send stays
    // pending.
    EXPECT_FALSE(take()) << "went past 100 bytes while 150 were unanswered";
    EXPECT_FALSE(*a);
    // Answering the first record completes its send and frees its 150 bytes, which lets a go next.
    first->receipt.resolve(true);
    settle();
    // The 150-byte send finishes with success only now, after the receipt is answered.
    EXPECT_EQ(*huge, Outcome(std::expected<void, std::string>{}));
    auto taken_a = take();
    ASSERT_TRUE(taken_a);
    EXPECT_EQ(taken_a->message.data, std::string(60, 'a'));
    // 60 are unanswered: 60 more must wait, and the 30 behind them, which would fit, wait their
    // turn.
    auto b = send(std::string(60, 'b'));
    settle();
    // c's 30 bytes would fit (60 + 30 = 90), but c stays behind b: the queue is first in, first
    // out.
    auto c = send(std::string(30, 'c'));
    EXPECT_FALSE(take()) << "a record overtook one that waited for room";
    // Dropping a received record without answering it ends its send with "not stored" and frees
    // its bytes.
    taken_a.reset(); // dropped unanswered: "not stored", and its bytes are free
    settle();
    EXPECT_EQ(*a, Outcome(std::unexpected(std::string("not stored"))));
    // Both have room now (60 + 30 fit), in the order they asked for it.
    std::string arrived;
    // b and c together make 90 bytes, which fits, so both arrive and are answered in the order
    // they were sent.
    for (int i = 0; i < 2; ++i) {
        auto next = take();
        ASSERT_TRUE(next);
        arrived += next->message.data.front();
        next->receipt.resolve(true);
    }
    EXPECT_EQ(arrived, "bc");
    settle();
    EXPECT_EQ(*b, Outcome(std::expected<void, std::string>{}));
    EXPECT_EQ(*c, Outcome(std::expected<void, std::string>{}));
    // Closing drops the queued record and turns away the one waiting for room.
    auto d = send(std::string(90, 'd'));
    auto e = send(std::string(60, 'e'));
    settle();
    EXPECT_FALSE(*d);
    EXPECT_FALSE(*e);
    // Closing the receiver answers d, which is already in the channel, with "not stored". It
    // answers e, still waiting for room, with "channel closed".
    receiver.close();
    settle();
    EXPECT_EQ(*d, Outcome(std::unexpected(std::string("not stored"))));
    EXPECT_EQ(*e, Outcome(std::unexpected(std::string("channel closed"))));
}

TEST(Smtp, TheReplyWaitsForTheStoresWord) {
    const std::string not_stored =
        "451 4.3.0 Requested action aborted: message could not be stored\r\n";
    struct Case {
        std::string name;
        std::function<void(TestServer&)> word; // what the store says about the held record
        std::string reply;
    };
    const Case cases[] = {
        {"kept", [](TestServer& server) { server.release(); }, queued},
        // Only a reply sent after the word can tell it.
        {"not kept", [](TestServer& server) { server.release(false); }, not_stored},
        {"the consumer gone meanwhile", [](TestServer& server) { server.drop_receiver(); },
         not_stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits;
        limits.idle_timeout = 500ms;
        TestServer server(limits);
        ASSERT_TRUE(server.wait_listening());
        // hold() comes before the message, so the consumer takes the record but does not
        // acknowledge it.
        server.hold();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        // send, not exchange: no reply is expected until the store has answered.
        ASSERT_TRUE(client.send("held\r\n.\r\n"));
        // The record is already with the consumer while the client is still waiting for its reply.
        EXPECT_EQ(take_record(server).data, "held\r\n");
        // Waiting for the store is not the client's idleness: a session that connects now and
        // says nothing times out, and the waiting one is still there afterwards.
        SmtpLog::get().clear();
        {
            // With a 500 ms idle time-out, a silent new session closes soon, while the waiting
            // session is past that time too.
            Client idle(server.port());
            EXPECT_EQ(idle.reply(), greeting);
            EXPECT_TRUE(idle.closed_without_reply());
            EXPECT_TRUE(SmtpLog::get().wait_for("warning SMTP session error: idle time-out"));
        }
        // Exactly one idle line. The session waiting on the store logged none, even though it
        // waited longer than the time-out.
        EXPECT_EQ(SmtpLog::get().count_starting_with("warning SMTP session error: idle time-out"),
                  1u);
        // The store's answer only now releases the final reply to DATA.
        c.word(server);
        EXPECT_EQ(client.reply(), c.reply);
        // Back to the client's pace: the idle time-out applies again.
        EXPECT_TRUE(client.closed_without_reply());
    }
}

TEST(Smtp, AMessageTheStoreDidNotKeepIsATemporaryFailure) {
    const std::string not_queued = "451 Requested action aborted: local error in processing\r\n";
    const std::string not_stored =
        "451 4.3.0 Requested action aborted: message could not be stored\r\n";
    {
        SCOPED_TRACE("the store refuses: the session goes on and the next message is kept");
        TestServer server;
        ASSERT_TRUE(server.wait_listening());
        // refuse() makes the consumer answer "not stored". The client gets a 4.3.0 reply, and the
        // session stays open.
        server.refuse();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange("refused\r\n.\r\n"), not_stored);
        // With refusing off, the next message on the same connection is stored normally.
        server.refuse(false);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange("kept\r\n.\r\n"), queued);
    }
    {
        SCOPED_TRACE("the consumer gone before the message");
        TestServer server;
        ASSERT_TRUE(server.wait_listening());
        // With the consumer gone before any message, queueing itself fails. The reply is the 451
        // "local error" reply, and the log reads "channel closed".
        server.drop_receiver();
        SmtpLog::get().clear();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange("lost\r\n.\r\n"), not_queued);
        EXPECT_TRUE(SmtpLog::get().wait_for("error Failed to queue message: channel closed"));
        // The session goes on.
        EXPECT_EQ(client.exchange("NOOP\r\n"), ok);
    }
}

TEST(Smtp, QueueEndsAfterTheServerAndItsLastSessionAreGone) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    const auto port = server.port();
    Client client(port);
    EXPECT_EQ(client.reply(), greeting);
    for (const char* data : {"one\r\n", "two\r\n"}) {
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange(std::string(data) + ".\r\n"), queued);
    }
    SmtpLog::get().clear();
    // stop() closes the listener. It does not end the sessions that are already open.
    server.server().stop();
    // run() returns successfully within 5 s while a session is still open.
    auto result = server.run_result(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(SmtpLog::get().wait_for("info SMTP server shutting down"));
    // Client's constructor throws once nothing listens on the port.
    EXPECT_THROW(Client{port}, std::runtime_error) << "no longer listening";

    // The open session still sends; the records sent before are all delivered first.
    EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
    // A session opened before stop() can still queue; its record follows the two sent earlier.
    EXPECT_EQ(client.exchange("three\r\n.\r\n"), queued);
    for (const char* data : {"one\r\n", "two\r\n", "three\r\n"})
        EXPECT_EQ(take_record(server).data, data);
    // The open session still holds a sender, so the queue cannot end yet.
    EXPECT_EQ(server.take(200ms).kind, Taken::Kind::timed_out) << "a session still holds a sender";
    EXPECT_EQ(client.exchange("QUIT\r\n"), "221 Bye\r\n");
    // QUIT ends the last session. That drops the last sender and ends the queue.
    EXPECT_EQ(server.take().kind, Taken::Kind::queue_ended);
}

TEST(Smtp, ShutdownEndsEachSessionAndAnswersWhatItAccepted) {
    const std::string shutting_down = "421 4.3.2 Service shutting down\r\n";
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    const auto port = server.port();
    // Four sessions in different states: idle after the greeting, partway through data, waiting
    // for the store, and stalled in data past the grace period.
    Client idle(port), writing(port), waiting(port), stalled(port);
    for (Client* client : {&idle, &writing, &waiting, &stalled})
        EXPECT_EQ(client->reply(), greeting);
    server.hold();
    EXPECT_EQ(waiting.exchange("DATA\r\n"), start_input);
    ASSERT_TRUE(waiting.send("held by the store\r\n.\r\n"));
    EXPECT_EQ(take_record(server).data, "held by the store\r\n");
    EXPECT_EQ(writing.exchange("DATA\r\n"), start_input);
    ASSERT_TRUE(writing.send("begun\r\n"));
    EXPECT_EQ(stalled.exchange("DATA\r\n"), start_input);
    ASSERT_TRUE(stalled.send("never finished\r\n"));
    SmtpLog::get().clear();

    // shutdown(2s) gives sessions with work in progress up to 2 s. The idle session gets the 421
    // at once.
    server.server().shutdown(2s);
    EXPECT_EQ(idle.reply(), shutting_down);
    EXPECT_TRUE(idle.closed_without_reply());
    bool listening = true;
    // Connects up to 100 times, 20 ms apart, until the constructor throws, which means the
    // listener has closed.
    for (int i = 0; i < 100 && listening; ++i) {
        try {
            Client late(port);
            std::this_thread::sleep_for(20ms);
        } catch (const std::runtime_error&) {
            listening = false;
        }
    }
    EXPECT_FALSE(listening);

    // A message in the middle of its data may finish; what was accepted is answered as stored.
    ASSERT_TRUE(writing.send("and finished\r\n.\r\n"));
    EXPECT_EQ(take_record(server).data, "begun\r\nand finished\r\n");
    // Releasing acknowledges both held records as stored. Each of those clients gets its queued
    // reply, then the 421, then the close.
    server.release();
    for (Client* client : {&waiting, &writing}) {
        EXPECT_EQ(client->reply(), queued);
        EXPECT_EQ(client->reply(), shutting_down);
        EXPECT_TRUE(client->closed_without_reply());
    }
    // One that does not finish in time is cut off, never acknowledged.
    EXPECT_EQ(stalled.reply(), shutting_down);
    EXPECT_TRUE(stalled.closed_without_reply());
    EXPECT_TRUE(SmtpLog::get().wait_for("warning SMTP session error: shut down in the middle of a "
                                        "message, which was not stored"));
    // Every session is gone, so the queue ends.
    EXPECT_EQ(server.take().kind, Taken::Kind::queue_ended);
}

// A listener on a free loopback port, to be in the way.
class PortHolder {
public:
    // Binds port 0 on loopback and listens, so the chosen port stays taken for as long as the
    // object lives. Any failed step throws.
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot hold a port");
        port_ = ntohs(address.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(Smtp, RunFailsWhenItCannotBindAndTheQueueEnds) {
    PortHolder holder;
    struct Case {
        std::string name;
        std::string host;
        std::uint16_t port;
        // Name resolution can fail with any of these messages, depending on the machine's
        // resolver.
        std::vector<std::string> errors; // any one of them
    };
    const Case cases[] = {
        {"the port is taken", "127.0.0.1", holder.port(), {"Address already in use"}},
        {"the host does not resolve",
         "no-such-host.invalid",
         1025,
         {"could not resolve to any address", "Host not found (authoritative)",
          "Host not found (non-authoritative), try again later",
          "A non-recoverable error occurred during database lookup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpLog::get().clear();
        // TestServer starts run() itself. No wait_listening() is called here, because run() is
        // expected to fail.
        TestServer server({}, c.host, c.port);
        // The bound is 30 s because resolving the .invalid host goes through the system resolver.
        auto result = server.run_result(30s);
        ASSERT_TRUE(result) << "run() did not return";
        ASSERT_FALSE(result->has_value());
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), result->error()), c.errors.end())
            << result->error();
        // A failed bind leaves no local endpoint and no "listening" log line, and the queue still
        // ends.
        EXPECT_FALSE(server.server().local_endpoint());
        EXPECT_EQ(SmtpLog::get().count_starting_with("info SMTP server listening"), 0u);
        EXPECT_EQ(server.take().kind, Taken::Kind::queue_ended);
    }
}

TEST(Smtp, LogsListeningAndEachConnection) {
    SmtpLog::get().clear();
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    // The log shows the configured address, port 0, not the port the system picked.
    EXPECT_TRUE(SmtpLog::get().wait_for("info SMTP server listening on 127.0.0.1:0"));
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    // Each connection is logged with the client's address, so the port in the line is the client's
    // local port.
    EXPECT_TRUE(SmtpLog::get().wait_for("info SMTP connection from 127.0.0.1:" +
                                        std::to_string(client.local_port())));
}

} // namespace
} // namespace quillmere::smtp
