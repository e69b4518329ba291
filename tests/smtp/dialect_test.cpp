// What real mailers expect beyond the basic dialogue, over real loopback connections: AUTH
// exchanges and required credentials, BDAT chunks, pipelined replies, STARTTLS and implicit TLS
// with the local CA, how each message came, and TLS handshakes that fail or stall.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

namespace quillmere::smtp {
namespace {

using namespace testing;

// Sent as soon as a connection opens.
const std::string greeting = "220 Quillmere SMTP Ready\r\n";
// The EHLO reply lines up to the last one. Only the last line uses a space after 250 instead of a
// dash, so hello and hello_starttls each append their own final line.
const std::string extensions = "250-Quillmere Hello\r\n"
                               "250-SIZE 52428800\r\n"
                               "250-8BITMIME\r\n"
                               "250-PIPELINING\r\n"
                               "250-SMTPUTF8\r\n"
                               "250-ENHANCEDSTATUSCODES\r\n"
                               "250-CHUNKING\r\n"
                               "250-AUTH PLAIN LOGIN CRAM-MD5\r\n";
const std::string hello = extensions + "250 OK\r\n";
// Offered only on a STARTTLS listener before TLS is active. After the upgrade, the same port
// answers with plain hello.
const std::string hello_starttls = extensions + "250-STARTTLS\r\n250 OK\r\n";
const std::string ok = "250 OK\r\n";
const std::string queued = "250 OK message queued\r\n";
const std::string start_input = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
const std::string authenticated = "235 2.7.0 Authentication successful\r\n";
const std::string invalid = "535 5.7.8 Authentication credentials invalid\r\n";
// Refused while configured users exist and the session has not authenticated.
const std::string auth_required = "530 5.7.0 Authentication required\r\n";
// Refused on a port whose dialect requires STARTTLS before MAIL, RCPT, AUTH or DATA.
const std::string starttls_first = "530 5.7.0 Must issue a STARTTLS command first\r\n";
const std::string ready_for_tls = "220 2.0.0 Ready to start TLS\r\n";
const std::string bdat_syntax = "501 5.5.4 Syntax: BDAT size [LAST]\r\n";
// Given at the LAST chunk once the whole message passes max_message_bytes.
const std::string too_big = "552 Message size exceeds fixed maximum message size\r\n";

// The reply to a BDAT chunk that is not LAST. For example, octets(12) gives "250 2.0.0 12 octets
// received\r\n".
std::string octets(std::size_t count) {
    return "250 2.0.0 " + std::to_string(count) + " octets received\r\n";
}

// send may hold several pipelined commands, and reply then holds all their replies joined in
// order.
struct Step {
    std::string send;
    std::string reply;
};

// Sends each step and expects its replies (several when the step pipelines commands).
void converse(Client& client, const std::vector<Step>& steps) {
    // ASSERT here returns from converse only, so the calling test goes on to its later checks.
    for (const auto& step : steps) {
        ASSERT_TRUE(client.send(step.send));
        std::string replies;
        // Reads until at least as many bytes as expected have arrived, so a pipelined step's
        // replies may come over several reads. An empty read ends early and lets the comparison
        // below report the shortfall.
        while (replies.size() < step.reply.size()) {
            auto reply = client.reply();
            if (reply.empty())
                break;
            replies += reply;
        }
        EXPECT_EQ(replies, step.reply) << "after " << step.send;
    }
}

TEST(SmtpDialect, ConfiguredUsersMustAuthenticateBeforeMail) {
    Dialect dialect;
    // Two pairs separated by a space, so both ann and bob can authenticate.
    dialect.users = AuthUsers::parse("ann:secret bob:pw");
    // Port 0 lets the system choose a free port; server.port() reads it back.
    TestServer server({{"127.0.0.1", 0, Security::plain}}, std::move(dialect));
    ASSERT_TRUE(server.wait_listening());
    const std::string unknown_pair = "AHVzZXIAcGFzcw=="; // "\0user\0pass"
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string user; // empty: no message is sent
        std::string mechanism = {};
    };
    // The BDAT case sends exactly 6 bytes, "NOOP\r\n" (4 + 2), as the chunk. So the only reply is
    // one refusal and no 250 for a NOOP. RSET needs no authentication.
    const Case cases[] = {
        {"mail before AUTH",
         {{"MAIL FROM:<a@example.com>\r\n", auth_required},
          {"RCPT TO:<b@example.com>\r\n", auth_required},
          {"DATA\r\n", auth_required},
          // The chunk's bytes are read, not taken for a command.
          {"BDAT 6 LAST\r\nNOOP\r\n", auth_required},
          {"RSET\r\n", ok}},
         ""},
        {"a wrong pair, then a right one",
         {{"AUTH PLAIN " + unknown_pair + "\r\n", invalid},
          {"MAIL FROM:<a@example.com>\r\n", auth_required},
          {"AUTH PLAIN AGFubgBzZWNyZXQ=\r\n", authenticated}},
         "ann", "PLAIN"},
        {"LOGIN with its prompts",
         {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
          {"Ym9i\r\n", "334 UGFzc3dvcmQ6\r\n"},
          {"cHc=\r\n", authenticated}},
         "bob", "LOGIN"},
        {"an answer that is not base64",
         {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
          {"not base64!\r\n", "501 5.5.2 Cannot decode response\r\n"},
          {"MAIL FROM:<a@example.com>\r\n", auth_required}},
         ""},
    };
    // One server serves every case, each case on a new connection. Authentication never carries
    // from one connection to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        EXPECT_EQ(client.exchange("EHLO client.example\r\n"), hello);
        converse(client, c.steps);
        // Cases with no user end without a message, so no record is taken from the shared server.
        if (c.user.empty())
            continue;
        converse(client, {{"MAIL FROM:<a@example.com>\r\n", ok},
                          {"RCPT TO:<b@example.com>\r\n", ok},
                          {"DATA\r\n", start_input},
                          {"x\r\n.\r\n", queued}});
        auto taken = server.take();
        ASSERT_EQ(taken.kind, Taken::Kind::record);
        // The record carries the name and mechanism that authenticated the session.
        EXPECT_EQ(taken.record.origin.auth_user, c.user);
        EXPECT_EQ(taken.record.origin.auth_mechanism, c.mechanism);
    }
}

TEST(SmtpDialect, BdatChunksMakeTheMessageAsSent) {
    Limits limits;
    // The message limit is 64 bytes and the header limit is 32, small enough for the cases below
    // to pass them.
    limits.max_message_bytes = 64;
    limits.max_header_bytes = 32;
    TestServer server(limits);
    ASSERT_TRUE(server.wait_listening());
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // nullopt means no record may be queued. This is checked by a short wait that must time
        // out.
        std::optional<std::string> data; // the record's, when one is queued
    };
    // Eleven bytes: NUL, 0xFF, CRLF, a lone dot line, a doubled dot, x and a bare LF. In DATA the
    // dot line would end the message; in a BDAT chunk it is plain content.
    const std::string binary("\0\xFF\r\n.\r\n..x\n", 11);
    // "Subject: a\r\n" is 12 bytes and "\r\nhi" is 4. In the pipelined case "BDAT 2 LAST" follows
    // the 3 chunk bytes with no CRLF. In the too-big case 8 + 32 = 40 bytes, plus 40 more, makes
    // 80, which is over 64. The refused chunk is still consumed, so NOOP gets its 250. Forty 'h'
    // bytes with no blank line pass the 32-byte header limit, and a 70-byte message passes 64.
    const Case cases[] = {
        {"two chunks, the second LAST",
         {{"BDAT 12\r\nSubject: a\r\n", octets(12)}, {"BDAT 4 LAST\r\n\r\nhi", queued}},
         "Subject: a\r\n\r\nhi"},
        {"any bytes, no dot stuffing, and an empty LAST chunk",
         {{"BDAT 11\r\n" + binary, octets(11)}, {"bdat 0 last\r\n", queued}},
         binary},
        {"pipelined in one write",
         {{"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nBDAT 3\r\nabcBDAT 2 LAST\r\nde",
           ok + ok + octets(3) + queued}},
         "abcde"},
        {"bad arguments",
         {{"BDAT\r\n", bdat_syntax},
          {"BDAT x LAST\r\n", bdat_syntax},
          {"BDAT 5 FIRST\r\n", bdat_syntax},
          {"BDAT -1\r\n", bdat_syntax},
          {"BDAT 99999999999999999999999\r\n", bdat_syntax},
          {"NOOP\r\n", ok}},
         std::nullopt},
        {"too big: refused at LAST, the chunk still read",
         {{"BDAT 40\r\nS: a\r\n\r\n" + std::string(32, 'a'), octets(40)},
          {"BDAT 40 LAST\r\n" + std::string(40, 'b'), too_big},
          {"NOOP\r\n", ok}},
         std::nullopt},
        {"a header section past its limit",
         {{"BDAT 40 LAST\r\n" + std::string(40, 'h'),
           "552 5.3.4 Message header size exceeds limit\r\n"}},
         std::nullopt},
        {"after a refusal the next message is taken",
         {{"BDAT 70 LAST\r\n" + std::string(70, 'c'), too_big}, {"BDAT 2 LAST\r\nok", queued}},
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        EXPECT_EQ(client.reply(), greeting);
        converse(client, c.steps);
        // Waits 10s when a record is expected and only 200ms to confirm that none comes.
        auto taken = server.take(c.data ? 10s : 200ms);
        if (!c.data) {
            // Prints the data of any record that was wrongly queued.
            EXPECT_EQ(taken.kind, Taken::Kind::timed_out) << taken.record.data;
            continue;
        }
        ASSERT_EQ(taken.kind, Taken::Kind::record);
        EXPECT_EQ(taken.record.data, *c.data);
    }
}

TEST(SmtpDialect, PipelinedCommandsAreAnsweredInOneWrite) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    // Five commands go out in a single write.
    ASSERT_TRUE(client.send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\n"
                            "RCPT TO:<c@example.com>\r\nDATA\r\n"));
    // All five replies arrive from one write, so one read finds them all.
    EXPECT_EQ(client.read_once(), hello + ok + ok + ok + start_input);
    // Ends the DATA that the pipelined commands opened.
    EXPECT_EQ(client.exchange("x\r\n.\r\n"), queued);
}

// Sends one message and returns its record.
RawSmtpMessage deliver(Client& client, TestServer& server) {
    // A minimal message: one sender, one recipient, and a body of "x".
    converse(client, {{"MAIL FROM:<a@example.com>\r\n", ok},
                      {"RCPT TO:<b@example.com>\r\n", ok},
                      {"DATA\r\n", start_input},
                      {"x\r\n.\r\n", queued}});
    auto taken = server.take();
    // EXPECT, not ASSERT, since the helper returns a value. A missing record then yields the empty
    // record from take().
    EXPECT_EQ(taken.kind, Taken::Kind::record);
    return std::move(taken.record);
}

TEST(SmtpDialect, EachPortSpeaksItsOwnTls) {
    // Serves a plain, a STARTTLS and an implicit-TLS listener, each on a port the system chooses.
    TlsServer tls;
    ASSERT_TRUE(tls.server().wait_listening());
    {
        SCOPED_TRACE("plain port: no STARTTLS, how the message came");
        Client client(tls.plain_port());
        EXPECT_EQ(client.reply(), greeting);
        // Words after the EHLO domain are allowed, and the recorded HELO name below keeps only
        // "client.example". On the plain port STARTTLS is not offered, and AUTH works in clear
        // text.
        converse(client, {{"EHLO client.example more\r\n", hello},
                          {"STARTTLS\r\n", "502 STARTTLS not supported\r\n"},
                          {"AUTH PLAIN AGFubgBzZWNyZXQ=\r\n", authenticated}});
        const auto record = deliver(client, tls.server());
        // Compares the whole origin at once: address, HELO name, port, the empty TLS field,
        // mechanism and user.
        EXPECT_EQ(record.origin, (SmtpOrigin{"127.0.0.1", "client.example", tls.plain_port(), "",
                                             "PLAIN", "ann"}));
    }
    {
        SCOPED_TRACE("STARTTLS port: the upgrade forgets what came before it");
        Client client(tls.starttls_port());
        EXPECT_EQ(client.reply(), greeting);
        // Before the upgrade the session authenticates and gives a sender. The record below must
        // show neither.
        converse(client, {{"EHLO before.example\r\n", hello_starttls},
                          {"AUTH PLAIN AGFubgBzZWNyZXQ=\r\n", authenticated},
                          {"MAIL FROM:<lost@example.com>\r\n", ok}});
        // A command sent with STARTTLS in clear text must not count as sent under TLS.
        ASSERT_TRUE(client.send("STARTTLS\r\nNOOP\r\n"));
        // Only the 220 may come here. A 250 for the NOOP sent with STARTTLS would mean clear-text
        // input was kept.
        EXPECT_EQ(client.reply(), ready_for_tls);
        // An empty string means the client completed the handshake and verified the local CA.
        ASSERT_EQ(client.start_tls(tls.ca()), "");
        // Had the NOOP been taken, its "250 OK" would come first.
        converse(client, {{"EHLO after.example\r\n", hello},
                          {"STARTTLS\r\n", "503 5.5.1 TLS already active\r\n"},
                          {"RCPT TO:<b@example.com>\r\n", ok},
                          {"DATA\r\n", start_input},
                          {"x\r\n.\r\n", queued}});
        auto taken = tls.server().take();
        ASSERT_EQ(taken.kind, Taken::Kind::record);
        const auto& record = taken.record;
        // The sender given before STARTTLS was forgotten with the rest of the session state.
        EXPECT_EQ(record.from, "") << "the sender given before STARTTLS was kept";
        EXPECT_EQ(record.origin.helo, "after.example");
        EXPECT_EQ(record.origin.port, tls.starttls_port());
        EXPECT_EQ(record.origin.auth_user, "");
        // The TLS field starts with the negotiated protocol version and a space.
        EXPECT_TRUE(record.origin.tls.starts_with(client.tls_version() + " ")) << record.origin.tls;
    }
    {
        SCOPED_TRACE("implicit TLS port: the handshake comes first");
        Client client(tls.tls_port());
        // On this port the client's handshake comes before any byte from the server, including the
        // greeting.
        ASSERT_EQ(client.start_tls(tls.ca(), "127.0.0.1"), "");
        EXPECT_EQ(client.reply(), greeting);
        converse(client, {{"EHLO tls.example\r\n", hello},
                          {"STARTTLS\r\n", "503 5.5.1 TLS already active\r\n"}});
        const auto record = deliver(client, tls.server());
        EXPECT_EQ(record.origin.port, tls.tls_port());
        EXPECT_FALSE(record.origin.tls.empty());
    }
}

TEST(SmtpDialect, RequiredStarttlsComesBeforeMailAndAuth) {
    TlsServer tls(/*starttls_required=*/true);
    ASSERT_TRUE(tls.server().wait_listening());
    Client client(tls.starttls_port());
    EXPECT_EQ(client.reply(), greeting);
    // EHLO is answered before TLS. MAIL, RCPT, AUTH and DATA are all refused until STARTTLS.
    converse(client, {{"EHLO c\r\n", hello_starttls},
                      {"MAIL FROM:<a@example.com>\r\n", starttls_first},
                      {"RCPT TO:<b@example.com>\r\n", starttls_first},
                      {"AUTH PLAIN AGFubgBzZWNyZXQ=\r\n", starttls_first},
                      {"DATA\r\n", starttls_first},
                      {"STARTTLS\r\n", ready_for_tls}});
    ASSERT_EQ(client.start_tls(tls.ca()), "");
    // Once TLS is active, EHLO no longer offers STARTTLS.
    EXPECT_EQ(client.exchange("EHLO c\r\n"), hello);
    deliver(client, tls.server());

    // The other ports are not bound by it.
    Client plain(tls.plain_port());
    EXPECT_EQ(plain.reply(), greeting);
    // Mail on the plain listener is taken without TLS even though the dialect requires STARTTLS.
    deliver(plain, tls.server());
}

TEST(SmtpDialect, FailedOrStalledHandshakesEndOnlyTheirSessions) {
    Limits limits;
    // Far shorter than the idle time-out, so a close within this test comes from the handshake
    // deadline.
    limits.handshake_timeout = 500ms;
    TlsServer tls(false, limits);
    ASSERT_TRUE(tls.server().wait_listening());
    // Clears earlier lines so that the searches below see only this test's log lines.
    SmtpLog::get().clear();

    // Clients that open a handshake and stall: some connect to the TLS port and send nothing,
    // some send STARTTLS and then nothing, some send half a ClientHello.
    std::vector<std::unique_ptr<Client>> stalled;
    // Twenty rounds make 40 stalled clients. Each round opens one on the TLS port and one on the
    // STARTTLS port. The ten TLS-port clients with even i send 11 bytes that begin a handshake,
    // and every STARTTLS client stops right after the 220.
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<Client>(tls.tls_port()));
        if (i % 2 == 0)
            stalled.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        // emplace_back returns a reference to the new element, so the client is used through that
        // reference.
        auto& starttls = stalled.emplace_back(std::make_unique<Client>(tls.starttls_port()));
        EXPECT_EQ(starttls->reply(), greeting);
        EXPECT_EQ(starttls->exchange("STARTTLS\r\n"), ready_for_tls);
    }
    // A plain session meanwhile is served as if nothing happened.
    {
        Client plain(tls.plain_port());
        EXPECT_EQ(plain.reply(), greeting);
        // A complete delivery while 40 handshakes are stalled shows they do not block other
        // sessions.
        deliver(plain, tls.server());
    }
    // Each stalled session is closed at its deadline, long before the idle time-out.
    for (auto& client : stalled)
        EXPECT_TRUE(client->closed_without_reply());
    // The handshake time-out is logged as a session warning, not as a server error.
    EXPECT_TRUE(SmtpLog::get().wait_for("warning SMTP session error: TLS handshake timed out"));

    // Text where a handshake should be fails the handshake at once (the server may send an
    // alert before it closes).
    Client confused(tls.tls_port());
    // Plain text on the implicit-TLS port, where the server expects a ClientHello.
    ASSERT_TRUE(confused.send("EHLO c\r\n"));
    // Drains at most five reads, for an alert and then the close, and stops at the first empty
    // read.
    for (int reads = 0; reads < 5 && !confused.read_once().empty(); ++reads) {
    }
    // Matches only the prefix, since the text that follows depends on the TLS library's error.
    const auto logged_failure = [] {
        return std::ranges::any_of(SmtpLog::get().lines(), [](const std::string& line) {
            return line.starts_with("warning SMTP session error: TLS handshake failed: ");
        });
    };
    // Polls for up to 50 × 100ms = 5s.
    for (int waits = 0; waits < 50 && !logged_failure(); ++waits)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(logged_failure());

    // And the server goes on taking TLS sessions.
    Client client(tls.tls_port());
    // A new TLS session after the failures shows the listener still accepts.
    ASSERT_EQ(client.start_tls(tls.ca()), "");
    EXPECT_EQ(client.reply(), greeting);
    deliver(client, tls.server());
}

TEST(SmtpDialect, SmtpUtf8AddressesAreKeptAsSent) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    Client client(server.port());
    EXPECT_EQ(client.reply(), greeting);
    // The literal is split after "b\xC3\xBC" because the following "c" is a hex digit and would
    // otherwise extend the escape. The SMTPUTF8 and BODY=8BITMIME parameters are accepted.
    converse(client, {{"EHLO c\r\n", hello},
                      {"MAIL FROM:<j\xC3\xB6rg@b\xC3\xBC" "cher.example> SMTPUTF8 BODY=8BITMIME\r\n", ok},
                      {"RCPT TO:<\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.example>\r\n", ok},
                      {"DATA\r\n", start_input},
                      {"x\r\n.\r\n", queued}});
    auto taken = server.take();
    ASSERT_EQ(taken.kind, Taken::Kind::record);
    // The non-ASCII bytes are stored unchanged, with the angle brackets removed.
    EXPECT_EQ(taken.record.from, "j\xC3\xB6rg@b\xC3\xBC" "cher.example");
    EXPECT_EQ(taken.record.to,
              std::vector<std::string>{"\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.example"});
}

} // namespace
} // namespace quillmere::smtp
