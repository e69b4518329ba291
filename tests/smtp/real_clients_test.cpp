// SMTP clients that others wrote (swaks, curl, Python's smtplib) deliver to the capture server,
// and the queued record holds their envelope and message byte for byte.
#include "harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quillmere::smtp {
namespace {

using namespace testing;

// CR LF endings throughout, as every one of these clients sends them, with the lines that dot
// stuffing has to get right and bytes outside ASCII.
const std::string message_file = "From: Alice <alice@example.com>\r\n"
                                 "To: Bob <bob@example.com>\r\n"
                                 "Subject: Real client h\xC3\xA9llo\r\n"
                                 "\r\n"
                                 "First line.\r\n"
                                 ".A line that starts with a dot.\r\n"
                                 "..Two dots.\r\n"
                                 ".\r\n"
                                 "Last line.\r\n";

// Sends message_file from alice@example.com to bob@example.com and carol@example.com.
const char* const smtplib_script = R"(
import smtplib, sys
port, path = int(sys.argv[1]), sys.argv[2]
with open(path, 'rb') as f:
    data = f.read()
with smtplib.SMTP('127.0.0.1', port, timeout=20) as client:
    client.sendmail('alice@example.com', ['bob@example.com', 'carol@example.com'], data)
)";

TEST(Smtp, RealClientsDeliverEnvelopeAndMessageUnchanged) {
    quillmere::testing::TempDir dir;
    const auto path = (dir / "message.eml").string();
    quillmere::testing::write_file(path, message_file);
    // swaks puts a CR LF of its own before the final dot, so its file leaves the last one out.
    const auto swaks_path = (dir / "message-for-swaks.eml").string();
    quillmere::testing::write_file(
        swaks_path, std::string_view(message_file).substr(0, message_file.size() - 2));

    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    const auto port = std::to_string(server.port());

    struct Case {
        std::string name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"swaks",
         {"swaks", "--server", "127.0.0.1", "--port", port, "--from", "alice@example.com", "--to",
          "bob@example.com,carol@example.com", "--data", swaks_path, "--timeout", "20"}},
        {"curl",
         {"curl", "--silent", "--show-error", "--max-time", "20", "--url",
          "smtp://127.0.0.1:" + port + "/client.example", "--mail-from", "alice@example.com",
          "--mail-rcpt", "bob@example.com", "--mail-rcpt", "carol@example.com", "--upload-file",
          path}},
        {"python smtplib", {"python3", "-c", smtplib_script, port, path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_child(c.argv);
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        auto taken = server.take();
        ASSERT_EQ(taken.kind, Taken::Kind::record) << run.output;
        EXPECT_EQ(taken.record.from, "alice@example.com");
        EXPECT_EQ(taken.record.to,
                  (std::vector<std::string>{"bob@example.com", "carol@example.com"}));
        EXPECT_EQ(taken.record.data, message_file);
    }
}

} // namespace
} // namespace quillmere::smtp
