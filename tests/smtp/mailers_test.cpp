// The mailers projects use, configured as they are for a real relay, deliver to each of the
// capture server's ports: plain with AUTH, STARTTLS verifying the local CA, implicit TLS,
// pipelining and UTF-8 addresses; and Postfix relays into it.
#include "harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quillmere::smtp {
namespace {

using namespace testing;

// The last line begins with two dots, so each client has to stuff it to three on the wire and the
// server has to unstuff it back. This test checks only each record's envelope and origin, not its
// data.
const std::string message_file = "From: Alice <alice@example.com>\r\n"
                                 "To: Bob <bob@example.com>\r\n"
                                 "Subject: Mailer matrix\r\n"
                                 "\r\n"
                                 "First line.\r\n"
                                 "..Two dots.\r\n";

// Python's smtplib: argv is the mode, the port, the CA file and the message file.
const char* const smtplib_script = R"(
import smtplib, ssl, sys
mode, port, ca, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(path, 'rb').read()
context = ssl.create_default_context(cafile=ca)
sender, rcpt, options = 'alice@example.com', ['bob@example.com'], []
if mode == 'ssl':
    client = smtplib.SMTP_SSL('localhost', port, context=context, timeout=20)
else:
    client = smtplib.SMTP('127.0.0.1', port, timeout=20)
if mode == 'starttls':
    client.starttls(context=context)
if mode in ('login', 'starttls', 'ssl'):
    client.login('dev', 'any password')
if mode == 'utf8':
    sender, rcpt, options = 'j\u00f6rg@b\u00fccher.example', ['\u7528\u6237@\u4f8b\u5b50.example'], ['SMTPUTF8']
client.sendmail(sender, rcpt, data, mail_options=options)
client.quit()
)";

// Ruby's net-smtp: argv is the mode, the port and the CA file.
const char* const ruby_script = R"(
require 'net/smtp'
mode, port, ca, path = ARGV[0], ARGV[1].to_i, ARGV[2], ARGV[3]
data = File.binread(path)
options = {ssl_context_params: {ca_file: ca}, tls_hostname: 'localhost'}
case mode
when 'login', 'cram_md5'
  smtp = Net::SMTP.new('127.0.0.1', port)
  smtp.start(user: 'dev', secret: 'pw', authtype: mode.to_sym) { |s| s.send_message(data, 'alice@example.com', 'bob@example.com') }
when 'starttls'
  smtp = Net::SMTP.new('127.0.0.1', port, starttls: :always, **options)
  smtp.start(user: 'dev', secret: 'pw', authtype: :plain) { |s| s.send_message(data, 'alice@example.com', 'bob@example.com') }
when 'tls'
  smtp = Net::SMTP.new('127.0.0.1', port, tls: true, **options)
  smtp.start { |s| s.send_message(data, 'alice@example.com', 'bob@example.com') }
end
)";

// PHPMailer as Debian ships it: argv is the mode ('tls' or 'ssl'), the port and the CA file.
const char* const phpmailer_script = R"(
require '/usr/share/php/libphp-phpmailer/autoload.php';
[$script, $mode, $port, $ca] = $argv;
$mail = new PHPMailer\PHPMailer\PHPMailer(true);
$mail->isSMTP();
$mail->Host = 'localhost';
$mail->Port = (int)$port;
$mail->SMTPAuth = true;
$mail->Username = 'dev';
$mail->Password = 'pw';
$mail->SMTPSecure = $mode;
$mail->SMTPOptions = ['ssl' => ['cafile' => $ca, 'verify_peer' => true, 'verify_peer_name' => true]];
$mail->Timeout = 20;
$mail->setFrom('alice@example.com');
$mail->addAddress('bob@example.com');
$mail->Subject = 'Mailer matrix';
$mail->Body = 'Body';
$mail->send();
)";

// Each case runs as a child process against one TlsServer, one after another. take() returns
// records in queue order, so each case must exit 0 and queue exactly the next record. An ASSERT
// failure ends the whole test, so a case that queued nothing cannot leave its record slot to be
// filled by a later case.
TEST(SmtpMailers, EveryConfigurationDelivers) {
    TlsServer tls;
    ASSERT_TRUE(tls.server().wait_listening());
    quillmere::testing::TempDir dir;
    const auto path = (dir / "message.eml").string();
    quillmere::testing::write_file(path, message_file);
    // swaks adds a CR LF of its own before the final dot.
    const auto swaks_path = (dir / "swaks.eml").string();
    // Dropping the final two bytes (CR LF) leaves the file ending in "..Two dots.", and swaks' own
    // CR LF before the dot brings it back.
    quillmere::testing::write_file(swaks_path, message_file.substr(0, message_file.size() - 2));
    const auto plain = std::to_string(tls.plain_port());
    const auto starttls = std::to_string(tls.starttls_port());
    const auto implicit = std::to_string(tls.tls_port());
    // Every lambda below captures by reference, so ca, path and swaks_path must live until the
    // last case has run.
    const std::string ca = tls.ca();

    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::uint16_t port;
        // A client given "*" must show a non-empty mechanism, but the test does not pin which one
        // it picked from those the server offers.
        std::string mechanism; // the AUTH mechanism the record shows: "" none, "*" any
        bool tls;
        std::string from = "alice@example.com";
        std::vector<std::string> to = {"bob@example.com"};
    };
    // The argument order matches the script's sys.argv[1] to sys.argv[4]: mode, port, CA file,
    // message path. "-c" runs the script text without a file.
    const auto smtplib = [&](std::string mode, std::string port) {
        return std::vector<std::string>{"python3", "-c", smtplib_script, mode, port, ca, path};
    };
    // swaks gets swaks_path, the copy without the trailing CR LF. Options such as --tls or --auth
    // in `more` go after the common ones.
    const auto swaks = [&](std::string port, std::vector<std::string> more) {
        std::vector<std::string> argv{"swaks",  "--server", "127.0.0.1", "--port", port,
                                      "--from", "alice@example.com", "--to", "bob@example.com",
                                      "--data", swaks_path, "--timeout", "20"};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    const auto auth = [](std::string mechanism) {
        return std::vector<std::string>{"--auth", mechanism, "--auth-user", "dev",
                                        "--auth-password", "pw"};
    };
    // "--file=/dev/null" gives msmtp an empty configuration, so only these options count. The
    // message comes from standard input, which run_child connects to /dev/null. The recipient goes
    // last, after any extra options.
    const auto msmtp = [&](std::string port, std::vector<std::string> more) {
        std::vector<std::string> argv{"msmtp", "--host=127.0.0.1", "--port=" + port,
                                      "--from=alice@example.com",
                                      "--timeout=20", "--file=/dev/null"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back("bob@example.com");
        return argv;
    };
    // The argument order matches ARGV[0] to ARGV[3] in the Ruby script.
    const auto ruby = [&](std::string mode, std::string port) {
        return std::vector<std::string>{"ruby", "-e", ruby_script, mode, port, ca, path};
    };
    // No message path is passed: the PHP script builds its own subject and body.
    const auto phpmailer = [&](std::string mode, std::string port) {
        return std::vector<std::string>{"php", "-r", phpmailer_script, mode, port, ca};
    };
    // These are the ports each record's origin.port must show, so a client that connects to the
    // wrong listener fails its case.
    const std::uint16_t p = tls.plain_port(), s = tls.starttls_port(), i = tls.tls_port();
    // In the fourth column, "" means no AUTH was done. Several cases expect a mechanism other than
    // the one their mode names (smtplib "login" expects CRAM-MD5, for example). That is because
    // the record shows what the client actually negotiated from the server's offer.
    const Case cases[] = {
        {"smtplib plain", smtplib("plain", plain), p, "", false},
        {"smtplib login", smtplib("login", plain), p, "CRAM-MD5", false},
        {"smtplib starttls and login, verifying the CA", smtplib("starttls", starttls), s,
         "CRAM-MD5", true},
        {"smtplib SMTP_SSL", smtplib("ssl", implicit), i, "CRAM-MD5", true},
        {"smtplib UTF-8 addresses", smtplib("utf8", plain), p, "", false,
         "j\xC3\xB6rg@b\xC3\xBC" "cher.example", {"\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.example"}},
        {"swaks --tls", swaks(starttls, {"--tls"}), s, "", true},
        {"swaks --tls-optional on the main port, as today", swaks(plain, {"--tls-optional"}), p,
         "", false},
        {"swaks --tlsc", swaks(implicit, {"--tlsc"}), i, "", true},
        {"swaks AUTH LOGIN", swaks(plain, auth("LOGIN")), p, "LOGIN", false},
        {"swaks AUTH PLAIN", swaks(plain, auth("PLAIN")), p, "PLAIN", false},
        {"swaks AUTH CRAM-MD5", swaks(plain, auth("CRAM-MD5")), p, "CRAM-MD5", false},
        {"swaks --pipeline", swaks(plain, {"--pipeline"}), p, "", false},
        {"curl smtps, verifying the CA",
         {"curl", "--silent", "--show-error", "--max-time", "20", "--cacert", ca, "--url",
          "smtps://localhost:" + implicit, "--mail-from", "alice@example.com", "--mail-rcpt",
          "bob@example.com", "--upload-file", path, "--resolve", "localhost:" + implicit + ":127.0.0.1"},
         i, "", true},
        {"curl STARTTLS required, with a user",
         {"curl", "--silent", "--show-error", "--max-time", "20", "--cacert", ca, "--ssl-reqd",
          "--user", "dev:pw", "--url", "smtp://localhost:" + starttls, "--mail-from",
          "alice@example.com", "--mail-rcpt", "bob@example.com", "--upload-file", path,
          "--resolve", "localhost:" + starttls + ":127.0.0.1"},
         s, "CRAM-MD5", true},
        {"msmtp with STARTTLS and AUTH, as its example configures it",
         msmtp(starttls, {"--tls=on", "--tls-starttls=on", "--tls-trust-file=" + ca,
                          "--tls-host-override=localhost", "--auth=on", "--user=dev",
                          "--passwordeval=echo pw"}),
         s, "*", true},
        {"msmtp over TLS", msmtp(implicit, {"--tls=on", "--tls-starttls=off",
                                            "--tls-trust-file=" + ca,
                                            "--tls-host-override=localhost"}),
         i, "", true},
        {"ruby net-smtp :login", ruby("login", plain), p, "LOGIN", false},
        {"ruby net-smtp :cram_md5", ruby("cram_md5", plain), p, "CRAM-MD5", false},
        {"ruby net-smtp enable_starttls", ruby("starttls", starttls), s, "PLAIN", true},
        {"ruby net-smtp tls: true", ruby("tls", implicit), i, "", true},
        {"PHPMailer SMTPAuth with tls", phpmailer("tls", starttls), s, "*", true},
        {"PHPMailer SMTPAuth with ssl", phpmailer("ssl", implicit), i, "*", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 30 s default kill time is longer than the 20 s time-out each client is given, so a
        // client that hangs reports its own error before it is killed.
        const auto run = run_child(c.argv);
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // take() waits up to 10 s by default. The child may already have exited by then, because
        // the reply comes only after the store acknowledges.
        auto taken = tls.server().take();
        ASSERT_EQ(taken.kind, Taken::Kind::record) << run.output;
        EXPECT_EQ(taken.record.from, c.from);
        EXPECT_EQ(taken.record.to, c.to);
        EXPECT_EQ(taken.record.origin.port, c.port);
        // "*" still requires a mechanism: an empty one would mean the client skipped AUTH.
        if (c.mechanism == "*")
            EXPECT_NE(taken.record.origin.auth_mechanism, "");
        else
            EXPECT_EQ(taken.record.origin.auth_mechanism, c.mechanism);
        // origin.tls is non-empty for both STARTTLS and implicit TLS. It is printed on mismatch so
        // the negotiated details show in the failure.
        EXPECT_EQ(!taken.record.origin.tls.empty(), c.tls) << taken.record.origin.tls;
    }
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
    // Binding to port 0 lets the kernel pick a free one, and getsockname reads it back. The socket
    // is closed before returning, so another process may take the port before Postfix binds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A Postfix instance of its own in a temporary directory: an smtpd on `port` that relays
// everything to `relay_port`, stopped when it goes.
class Postfix {
public:
    // The constructor writes main.cf and master.cf under dir/conf, then runs "postfix start". A
    // failed start is kept in started_ instead of thrown, so the test can assert on it and print
    // its output.
    Postfix(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t relay_port)
        : conf_(dir / "conf") {
        namespace fs = std::filesystem;
        // Postfix's daemons run as its own user, which must reach the queue.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(conf_);
        fs::create_directories(dir / "queue");
        fs::create_directories(dir / "data");
        // The data directory is handed to the postfix user only when that user exists; otherwise
        // it stays with the test's user.
        if (const passwd* user = ::getpwnam("postfix"))
            (void)::chown((dir / "data").c_str(), user->pw_uid, user->pw_gid);
        const std::string d = dir.string();
        quillmere::testing::write_file(
            conf_ / "main.cf",
            "compatibility_level = 3.6\n"
            "queue_directory = " + d + "/queue\n"
            "data_directory = " + d + "/data\n"
            "maillog_file = " + d + "/maillog\n"
            "maillog_file_prefixes = " + d + "\n"
            "inet_interfaces = 127.0.0.1\n"
            "inet_protocols = ipv4\n"
            "myhostname = relay.quillmere.test\n"
            "mydestination =\n"
            "mynetworks = 127.0.0.0/8\n"
            "smtpd_relay_restrictions = permit_mynetworks, reject\n"
            "relayhost = [127.0.0.1]:" + std::to_string(relay_port) + "\n"
            "smtp_tls_security_level = none\n"
            // Its conversations with loopback peers go into the log.
            "debug_peer_list = 127.0.0.1\n");
        quillmere::testing::write_file(
            conf_ / "master.cf",
            "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
            "pickup unix n - n 60 1 pickup\n"
            "cleanup unix n - n - 0 cleanup\n"
            "qmgr unix n - n 300 1 qmgr\n"
            "rewrite unix - - n - - trivial-rewrite\n"
            "bounce unix - - n - 0 bounce\n"
            "defer unix - - n - 0 bounce\n"
            "trace unix - - n - 0 bounce\n"
            "verify unix - - n - 1 verify\n"
            "flush unix n - n 1000? 0 flush\n"
            "proxymap unix - - n - - proxymap\n"
            "smtp unix - - n - - smtp\n"
            "relay unix - - n - - smtp\n"
            "showq unix n - n - - showq\n"
            "error unix - - n - - error\n"
            "retry unix - - n - - error\n"
            "discard unix - - n - - discard\n"
            "local unix - n n - - local\n"
            "anvil unix - - n - 1 anvil\n"
            "scache unix - - n - 1 scache\n"
            "postlog unix-dgram n - n - 1 postlogd\n");
        started_ = run_child({"postfix", "-c", conf_.string(), "start"});
    }
    // Stopping in the destructor takes the instance down even when an ASSERT leaves the test
    // early; the stop result is not looked at.
    ~Postfix() { run_child({"postfix", "-c", conf_.string(), "stop"}); }
    const ChildResult& started() const { return started_; }

private:
    std::filesystem::path conf_;
    ChildResult started_;
};

// Postfix's own client pipelines its envelope but sends DATA: it has no BDAT, whatever the server
// offers. The test shows a relay that reads the whole EHLO reply delivers, its pipelined commands
// answered.
TEST(SmtpMailers, PostfixRelaysIntoTheCaptureServer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a Postfix instance of its own needs root";
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    quillmere::testing::TempDir dir;
    const std::uint16_t port = free_port();
    // Postfix relays to the capture server's own port, so the record arrives through Postfix's
    // client and not through swaks.
    Postfix postfix(dir.path(), port, server.port());
    ASSERT_EQ(postfix.started().exit_code, 0) << postfix.started().output;

    // Lines that are dot-stuffed twice on their way: by swaks to Postfix, by Postfix to us.
    const std::string body = "First line.\r\n.\r\n..Two dots.\r\nLast line.\r\n";
    const auto path = (dir / "message.eml").string();
    // swaks adds a CR LF of its own before the final dot.
    quillmere::testing::write_file(path, "Subject: Relayed\r\n\r\n" + body.substr(0, body.size() - 2));
    ChildResult sent;
    // The smtpd may take a moment to listen after "postfix start".
    for (int attempt = 0; attempt < 20; ++attempt) {
        sent = run_child({"swaks", "--server", "127.0.0.1", "--port", std::to_string(port),
                          "--from", "alice@example.com", "--to", "bob@example.com", "--data",
                          path, "--timeout", "20"});
        if (sent.exit_code == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(sent.exit_code, 0) << sent.output;

    // 60 s, because Postfix accepts the message into its own queue first and delivers it to the
    // capture server later, on its own schedule.
    auto taken = server.take(std::chrono::seconds(60));
    // On failure the maillog is printed, since Postfix's side of the exchange is only visible
    // there.
    ASSERT_EQ(taken.kind, Taken::Kind::record)
        << quillmere::testing::read_file(dir / "maillog");
    EXPECT_EQ(taken.record.from, "alice@example.com");
    EXPECT_EQ(taken.record.to, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(taken.record.origin.helo, "relay.quillmere.test");
    // Only the end is compared, because Postfix puts headers of its own above the message. The
    // lone "." line and the "..Two dots." line must survive being stuffed and unstuffed twice.
    EXPECT_TRUE(taken.record.data.ends_with("\r\n\r\n" + body)) << taken.record.data;
    // Postfix's log tells that it pipelined, and the reply it had once it has had it.
    std::string log;
    // Polls up to 100 times at 100 ms, about 10 s, because Postfix writes "status=sent" only after
    // it has read the capture server's reply.
    for (int waits = 0; waits < 100; ++waits) {
        log = quillmere::testing::read_file(dir / "maillog");
        if (log.find("status=sent") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(log.find("Using ESMTP PIPELINING"), std::string::npos) << log;
    // The reply text in the log is the server's own "250 OK message queued", which shows Postfix
    // waited for the final reply to DATA.
    EXPECT_NE(log.find("status=sent (250 OK message queued)"), std::string::npos) << log;
}

} // namespace
} // namespace quillmere::smtp
