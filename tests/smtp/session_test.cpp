// SMTP sessions over real loopback connections: the replies, the records they queue, the data
// rules, what ends a session, and the limits that keep one client from hurting the others.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere::smtp {

// Readable failure output for records.
void PrintTo(const RawSmtpMessage& message, std::ostream* out) {
    *out << "{from: " << ::testing::PrintToString(message.from)
         << ", to: " << ::testing::PrintToString(message.to)
         << ", data: " << ::testing::PrintToString(message.data) << "}";
}

namespace {

using namespace testing;

const std::string greeting = "220 Quillmere SMTP Ready\r\n";
const std::string hello = "250-Quillmere Hello\r\n"
                          "250-SIZE 52428800\r\n"
                          "250-8BITMIME\r\n"
                          "250-PIPELINING\r\n"
                          "250-SMTPUTF8\r\n"
                          "250-ENHANCEDSTATUSCODES\r\n"
                          "250-CHUNKING\r\n"
                          "250-AUTH PLAIN LOGIN CRAM-MD5\r\n"
                          "250 OK\r\n";
const std::string ok = "250 OK\r\n";
const std::string queued = "250 OK message queued\r\n";
const std::string start_input = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
const std::string bye = "221 Bye\r\n";
const std::string cannot_verify = "252 Cannot verify user\r\n";
const std::string authenticated = "235 2.7.0 Authentication successful\r\n";
const std::string no_starttls = "502 STARTTLS not supported\r\n";
const std::string unknown = "500 Unknown command\r\n";
const std::string too_big = "552 Message size exceeds fixed maximum message size\r\n";

// The record a conversation queued, failing the test when there is none.
RawSmtpMessage take_record(TestServer& server) {
    // take() reports what the server produced next; on anything but a record the expectation fails
    // and the test goes on with the record field as it stands.
    auto taken = server.take();
    EXPECT_EQ(taken.kind, Taken::Kind::record) << "no record was queued";
    // Its envelope and data; how it came has tests of its own.
    taken.record.origin = {};
    return std::move(taken.record);
}

// Every reply up to the server closing the connection.
std::string replies_until_closed(Client& client) {
    std::string all;
    for (;;) {
        // An empty reply marks the server closing the connection, so the loop ends there and
        // returns every reply joined in order.
        auto reply = client.reply();
        if (reply.empty())
            return all;
        all += reply;
    }
}

// The greeting must come before any command, and EHLO is answered with the full capability list.
TEST(Smtp, GreetsAndAnswersHelloInOneWrite) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    ASSERT_TRUE(client.send("EHLO client.example\r\n"));
    // The lines arrive from a single write, so one read finds them all.
    EXPECT_EQ(client.read_once(), hello);
}

// Each case opens a new connection to one shared server, so no case sees another's session state.
// Matching is case-insensitive and strict: "MAIL  FROM" with two spaces is unknown, and any word
// starting with QUIT ends the session.
TEST(Smtp, AnswersEachCommandAsItsTableRowSays) {
    struct Step {
        std::string send;
        std::string reply; // empty: send only, the line is not complete yet
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // Set when the last step's reply must be followed by the server closing the connection.
        bool closes = false;
    };
    // Each row names its steps in order; a step with an empty reply only sends and expects nothing
    // yet.
    const Case cases[] = {
        {"EHLO", {{"EHLO client.example\r\n", hello}}},
        {"lower-case ehlo", {{"ehlo client.example\r\n", hello}}},
        {"HELO", {{"HELO client.example\r\n", hello}}},
        {"MAIL and RCPT in any case",
         {{"mail from:<a@example.com>\r\n", ok}, {"Rcpt To:<b@example.com>\r\n", ok}}},
        {"a space before the colon",
         {{"MAIL FROM :<a@example.com>\r\n", ok}, {"RCPT TO :<b@example.com>\r\n", ok}}},
        {"MAIL with two spaces is no command", {{"MAIL  FROM:<a@example.com>\r\n", unknown}}},
        {"RCPT without TO is no command", {{"RCPT <b@example.com>\r\n", unknown}}},
        {"white space around the command", {{" \t NOOP  \r\n", ok}}},
        {"NOOP, RSET, VRFY",
         {{"NOOP\r\n", ok}, {"RSET\r\n", ok}, {"VRFY postmaster\r\n", cannot_verify}}},
        {"AUTH LOGIN, its two prompts",
         {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
          {"dXNlcm5hbWU=\r\n", "334 UGFzc3dvcmQ6\r\n"},
          {"cGFzcw==\r\n", authenticated},
          {"AUTH PLAIN AHVzZXIAcGFzcw==\r\n", "503 5.5.1 Already authenticated\r\n"}}},
        {"AUTH PLAIN with credentials", {{"AUTH PLAIN AHVzZXIAcGFzcw==\r\n", authenticated}}},
        {"AUTH cancelled, then commands go on",
         {{"AUTH PLAIN\r\n", "334 \r\n"},
          {"*\r\n", "501 5.0.0 Authentication cancelled\r\n"},
          {"NOOP\r\n", ok}}},
        {"STARTTLS, then clear text goes on", {{"STARTTLS\r\n", no_starttls}, {"NOOP\r\n", ok}}},
        {"lines too short for a command",
         {{"\r\n", unknown}, {"HI\r\n", unknown}, {"   \r\n", unknown}, {"NOO\r\n", unknown}}},
        {"verbs not served",
         {{"HELP\r\n", unknown}, {"EXPN staff\r\n", unknown}}},
        {"a bare LF ends a command", {{"NOOP\n", ok}}},
        {"a line arriving in two pieces", {{"NO", ""}, {"OP\r\n", ok}}},
        {"upper case beyond ASCII (long s)", {{"\xC5\xBFtarttls\r\n", no_starttls}}},
        {"QUIT", {{"QUIT\r\n", bye}}, true},
        {"a word that begins with QUIT", {{"QUITTING now\r\n", bye}}, true},
        {"lower-case quit", {{"quit\r\n", bye}}, true},
    };
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    // The cases share the server, and each gets its own Client so that state such as
    // authentication starts afresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        for (const auto& step : c.steps) {
            ASSERT_TRUE(client.send(step.send));
            // Pausing 50ms lets the partial line reach the server in its own read, so the next
            // piece checks that the line is put back together across reads.
            if (step.reply.empty())
                std::this_thread::sleep_for(50ms);
            else
                EXPECT_EQ(client.reply(), step.reply) << "after " << step.send;
        }
        // For a closing case nothing may follow the bye but the close. Otherwise, 100ms of silence
        // shows the command was answered once and the connection stayed open.
        if (c.closes)
            EXPECT_TRUE(client.closed_without_reply());
        else
            EXPECT_FALSE(client.readable_within(100ms)) << "nothing more, connection still open";
    }
}

// One conversation per case, sent in one write and ended with QUIT; the queued record must match
// the expected envelope and data exactly.
TEST(Smtp, QueuesEnvelopeAndDataOfEachTransaction) {
    struct Case {
        std::string name;
        std::string conversation; // up to and including the final "." line
        RawSmtpMessage record;
    };
    const std::string envelope = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n";
    // Builds the record the data cases expect: the envelope above with the given data.
    const auto message = [](std::string data) {
        return RawSmtpMessage{"a@example.com", {"b@example.com"}, std::move(data)};
    };
    // A sender that was never set is empty, recipients keep their order and duplicates, and a
    // later MAIL replaces an earlier one. In data, one dot is removed only from lines starting
    // with two dots, and a lone dot with white space around it ends the message.
    const Case cases[] = {
        // Envelope addresses.
        {"MAIL FROM:<> gives an empty sender",
         "MAIL FROM:<>\r\nRCPT TO:<b@example.com>\r\nDATA\r\nx\r\n.\r\n",
         {"", {"b@example.com"}, "x\r\n"}},
        {"parameters after the brackets are ignored, case is kept",
         "MAIL FROM:<Alice@Example.com> SIZE=1234 BODY=8BITMIME\r\n"
         "RCPT TO:<Bob@Example.COM> NOTIFY=SUCCESS,FAILURE\r\nDATA\r\nx\r\n.\r\n",
         {"Alice@Example.com", {"Bob@Example.COM"}, "x\r\n"}},
        {"unbracketed addresses, with and without a space after the colon",
         "mail from: alice@example.com SIZE=10\r\nrcpt to: bob@example.com\r\n"
         "rcpt to:carol@example.com\r\nDATA\r\nx\r\n.\r\n",
         {"alice@example.com SIZE=10", {"bob@example.com", "carol@example.com"}, "x\r\n"}},
        {"a '>' before the '<'",
         "MAIL FROM:a>b <alice@example.com>\r\nDATA\r\nx\r\n.\r\n",
         {"alice@example.com", {}, "x\r\n"}},
        {"duplicate and empty recipients stay, in order",
         "RCPT TO:<b@example.com>\r\nRCPT TO:<b@example.com>\r\nRCPT TO:<>\r\n"
         "RCPT TO:< c@example.com >\r\nDATA\r\nx\r\n.\r\n",
         {"", {"b@example.com", "b@example.com", "", " c@example.com "}, "x\r\n"}},
        {"DATA without MAIL or RCPT", "DATA\r\nx\r\n.\r\n", {"", {}, "x\r\n"}},
        {"RCPT before MAIL stays; the last MAIL wins",
         "RCPT TO:<b@example.com>\r\nMAIL FROM:<first@example.com>\r\n"
         "MAIL FROM:<second@example.com>\r\nDATA\r\nx\r\n.\r\n",
         {"second@example.com", {"b@example.com"}, "x\r\n"}},
        {"RSET forgets the envelope",
         "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nRSET\r\n"
         "RCPT TO:<c@example.com>\r\nDATA\r\nx\r\n.\r\n",
         {"", {"c@example.com"}, "x\r\n"}},
        {"upper case beyond ASCII (dotless i)",
         "MA\xC4\xB1L FROM:<a@example.com>\r\nDATA\r\nx\r\n.\r\n",
         {"a@example.com", {}, "x\r\n"}},
        // Data.
        {"two leading dots lose one", envelope + "..hidden\r\n...three\r\n..\r\n.\r\n",
         message(".hidden\r\n..three\r\n.\r\n")},
        {"a single leading dot is kept", envelope + ".config\r\n. x\r\n.\r\n",
         message(".config\r\n. x\r\n")},
        {"a lone dot between spaces ends the message", envelope + "body\r\n  .  \r\n",
         message("body\r\n")},
        {"a lone dot between a tab and a no-break space ends the message",
         envelope + "body\r\n\t.\xC2\xA0\r\n", message("body\r\n")},
        {"bare LF endings are stored as sent", envelope + "Subject: a\nbody\n.\n",
         message("Subject: a\nbody\n")},
        {"mixed endings are stored as sent", envelope + "a\r\nb\nc\r\n\r\nd\n.\r\n",
         message("a\r\nb\nc\r\n\r\nd\n")},
        {"a CR inside a line stays", envelope + "a\rb\r\n.\r\n", message("a\rb\r\n")},
        {"command words in data are content", envelope + "QUIT\r\nRSET\r\nDATA\r\n.\r\n",
         message("QUIT\r\nRSET\r\nDATA\r\n")},
        {"an empty message", envelope + ".\r\n", message("")},
        {"UTF-8 content", envelope + "Subject: h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\r\n.\r\n",
         message("Subject: h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\r\n")},
    };
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        // The whole conversation at once: several lines reach the server in one read.
        ASSERT_TRUE(client.send(c.conversation + "QUIT\r\n"));
        // QUIT at the end makes the server close, so this returns every reply of the conversation.
        const auto replies = replies_until_closed(client);
        EXPECT_TRUE(replies.starts_with(greeting)) << replies;
        // Only the greeting and the last three replies are checked; the replies to the commands in
        // between differ from case to case.
        EXPECT_TRUE(replies.ends_with(start_input + queued + bye)) << replies;
        // Taking the record inside the loop pairs each case with its own record, since the server
        // and its queue are shared.
        EXPECT_EQ(take_record(server), c.record);
    }
}

// After a message is queued the envelope is cleared, so the second record has an empty sender and
// only the recipient given after the first message.
TEST(Smtp, SecondTransactionOnOneConnectionStartsAfresh) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    // Each line is sent and its single reply compared before the next line goes out.
    for (const auto& [line, reply] :
         std::vector<std::pair<std::string, std::string>>{{"EHLO client.example\r\n", hello},
                                                          {"MAIL FROM:<a@example.com>\r\n", ok},
                                                          {"RCPT TO:<b@example.com>\r\n", ok},
                                                          {"DATA\r\n", start_input},
                                                          {"first\r\n.\r\n", queued},
                                                          {"RCPT TO:<c@example.com>\r\n", ok},
                                                          {"DATA\r\n", start_input},
                                                          {"second\r\n.\r\n", queued},
                                                          {"QUIT\r\n", bye}}) {
        // exchange sends one line and returns the reply that comes back.
        EXPECT_EQ(client.exchange(line), reply) << "after " << line;
    }
    EXPECT_EQ(take_record(server),
              (RawSmtpMessage{"a@example.com", {"b@example.com"}, "first\r\n"}));
    EXPECT_EQ(take_record(server), (RawSmtpMessage{"", {"c@example.com"}, "second\r\n"}));
}

// Bytes that are not UTF-8 are kept unchanged in data, but in a command line they end the session
// with no reply and a logged warning.
TEST(Smtp, CommandLinesMustBeUtf8AndDataLinesMayHoldAnyBytes) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    {
        SCOPED_TRACE("data");
        // Latin-1 text, and bytes that are no character set's text at all: kept as sent.
        const std::string data = "Subject: caf\xE9\r\n\r\n\xA3 5, \xFF\xFE\x80\r\n"
                                 "\xED\xA0\x80 \xF4\x90\x80\x80 price \xE2\x82\r\n";
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // DATA is accepted without MAIL or RCPT, so the record's envelope is empty.
        EXPECT_EQ(client.exchange("DATA\r\n"), start_input);
        EXPECT_EQ(client.exchange(data + ".\r\n"), queued);
        // The stored data must equal the sent bytes exactly, with nothing replaced or dropped.
        EXPECT_EQ(take_record(server).data, data);
        // The session keeps serving commands after such data.
        EXPECT_EQ(client.exchange("NOOP\r\n"), ok);
    }
    struct Case {
        std::string name;
        std::string line;
    };
    // Each line is invalid as UTF-8 and follows a MAIL that has started a transaction.
    const Case cases[] = {
        {"an overlong '/' in a command", "NOOP \xC0\xAF\r\n"},
        {"Latin-1 in an address", "MAIL FROM:<caf\xE9@example.com>\r\n"},
        {"a last line without LF", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log first means wait_for can only find the warning this case produces.
        SmtpLog::get().clear();
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        // This MAIL opens a transaction that must not be queued when the session fails.
        EXPECT_EQ(client.exchange("MAIL FROM:<a@example.com>\r\n"), ok);
        ASSERT_TRUE(client.send(c.line));
        // With no LF the line never completes, so the client ends its sending and the server meets
        // the end of the stream with the byte still pending.
        if (c.line.back() != '\n')
            client.finish_sending();
        // The server closes without sending any reply to the bad line.
        EXPECT_TRUE(client.closed_without_reply());
        EXPECT_TRUE(SmtpLog::get().wait_for(
            "warning SMTP session error: stream did not contain valid UTF-8"));
    }
    // Nothing of those transactions was queued: the next record is a new one.
    Client client(server.port());
    // DATA without MAIL here gives an empty sender, so the failed sessions' MAIL lines left
    // nothing behind.
    ASSERT_TRUE(client.send("DATA\r\nafter\r\n.\r\nQUIT\r\n"));
    // Waiting for the close ensures the server has finished the session before its record is
    // taken.
    replies_until_closed(client);
    EXPECT_EQ(take_record(server), (RawSmtpMessage{"", {}, "after\r\n"}));
}

// extract_address is called directly, without a server. The address is the text inside the first
// "<" that has a ">" after it. Without such a pair it is the text after the first colon, trimmed
// of white space. A line with no colon, or an empty line, gives an empty address.
TEST(Smtp, ExtractsTheAddressOfAMailOrRcptLine) {
    struct Case {
        std::string line;
        std::string address;
    };
    const Case cases[] = {
        {"MAIL FROM:<alice@example.com>\r\n", "alice@example.com"},
        {"MAIL FROM:<>\r\n", ""},
        {"RCPT TO:< spaced @example.com >\r\n", " spaced @example.com "},
        {"RCPT TO:<Bob@Example.COM> NOTIFY=NEVER\r\n", "Bob@Example.COM"},
        {"MAIL FROM:a>b <c@example.com>\r\n", "c@example.com"},
        {"MAIL FROM:<a@example.com> <b@example.com>\r\n", "a@example.com"},
        // A "<" without a ">" after it falls back to the text after the colon.
        {"MAIL FROM: <unclosed@example.com\r\n", "<unclosed@example.com"},
        {"MAIL FROM:x> <y\r\n", "x> <y"},
        {"RCPT TO:   bob@example.com   \r\n", "bob@example.com"},
        {"RCPT TO:\xC2\xA0"
         "bob@example.com\xE3\x80\x80\n",
         "bob@example.com"},
        {"MAIL FROM: a@b SIZE=10\r\n", "a@b SIZE=10"},
        {"MAIL FROM:a:b\r\n", "a:b"},
        {"MAIL FROM:\r\n", ""},
        {"MAIL alice@example.com\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // PrintToString escapes CR, LF and bytes beyond ASCII, so a failing case shows its line
        // readably.
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(extract_address(c.line), c.address);
    }
}

} // namespace
} // namespace quillmere::smtp
