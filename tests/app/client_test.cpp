// The command-line client (`quillmere wait|list|purge`) against a running program, as a shell step
// of a test suite runs it: what it prints and the exit status that says what happened.
#include "support/process.hpp"
#include "support/smtp_client.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmere::app {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// The outcome of one client run: the exit status (-1 until the run is waited for), everything it
// printed on standard output, and its standard error.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test gets its own headless program over a fresh data directory, so stored mail never leaks
// between tests; cli() then drives the built client against that program's HTTP port.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = testing::start_headless(dir_ / "data");
        // A port of 0 means the program never came up; its standard error is printed to say why.
        ASSERT_NE(program_.http_port, 0) << program_.process->error_output();
        url_ = "http://127.0.0.1:" + std::to_string(program_.http_port);
    }

    // Sends one whole SMTP transaction and returns the final reply; From, To and Subject are
    // written into the message so the client has headers to print and to match.
    std::string deliver(const std::string& to, const std::string& subject,
                        const std::string& body) {
        // The greeting is read and dropped so that the transaction starts at MAIL FROM.
        testing::SmtpClient client(program_.smtp_port);
        (void)client.reply();
        return client.transaction("app@site.test", {to},
                                  "From: app@site.test\r\nTo: " + to + "\r\nSubject: " + subject +
                                      "\r\n\r\n" + body + "\r\n");
    }

    // The program path comes first, then the test's arguments; with_url false lets a case name its
    // own --url, as the one aimed at a dead port does.
    Ran cli(std::vector<std::string> args, bool with_url = true) {
        std::vector<std::string> argv = {testing::built_program("quillmere")};
        argv.insert(argv.end(), args.begin(), args.end());
        if (with_url) {
            argv.push_back("--url");
            argv.push_back(url_);
        }
        ChildProcess child(argv);
        Ran ran;
        // Lines are read until none is left (or 60 s pass without one), each given back its
        // newline, so non-empty output always ends in "\n".
        while (auto line = child.read_line(std::chrono::seconds(60)))
            ran.out += *line + "\n";
        // The exit status is taken only after the output is drained.
        ran.status = child.wait(std::chrono::seconds(60));
        ran.err = child.error_output();
        return ran;
    }

    TempDir dir_;
    testing::HeadlessProgram program_;
    std::string url_;
};

TEST_F(ClientTest, WaitPrintsTheMessageItsRecordOrItsLinks) {
    ASSERT_EQ(deliver("new@user.test", "Confirm your account",
                      "Welcome! https://site.test/confirm?t=1 and https://site.test/help"),
              "250 OK message queued\r\n");
    // Two terms in one query, both of which must match; the message is already stored, so a wait
    // of 5 s is ample.
    const auto plain = cli({"wait", "to:new@user.test subject:Confirm", "--timeout", "5"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out.starts_with("Id: ")) << plain.out;
    // The plain form: the Id line first, then From, To, Subject and Date in this order.
    EXPECT_NE(plain.out.find("\nFrom: app@site.test\nTo: new@user.test\nSubject: Confirm your "
                             "account\nDate: "),
              std::string::npos)
        << plain.out;

    const auto links = cli({"wait", "to:new@user.test", "--links"});
    EXPECT_EQ(links.status, 0) << links.err;
    // Each link of the body on its own line, in the order it appears in the text.
    EXPECT_EQ(links.out, "https://site.test/confirm?t=1\nhttps://site.test/help\n");

    const auto record = cli({"wait", "to:new@user.test", "--json"});
    EXPECT_EQ(record.status, 0) << record.err;
    // Parsed with false as its last argument, so output that is not JSON fails the is_object
    // assertion below, which prints it.
    const auto json = util::Json::parse(record.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << record.out;
    EXPECT_EQ(json.value("subject", ""), "Confirm your account");
    // Recipients come as an array even when there is only one.
    EXPECT_EQ(json.at("to"), util::Json::array({"new@user.test"}));
    // The id the plain form printed first.
    EXPECT_EQ("Id: " + json.value("id", ""), plain.out.substr(0, plain.out.find('\n')));
}

// Status 1 means the wait ran and found nothing in time; status 2 means the request could not be
// made at all: bad arguments, a bad since, a bad query or no server.
TEST_F(ClientTest, ExitStatusSaysWhatHappened) {
    ASSERT_EQ(deliver("early@user.test", "Already here", "no link"), "250 OK message queued\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool with_url;
        int status;
        std::string err; // the start of what it writes to standard error
    };
    const Case cases[] = {
        {"a wait that times out",
         {"wait", "subject:Nothing", "--timeout", "0.3"},
         true,
         1,
         "quillmere wait: no matching message within 0.3 s\n"},
        // since= as Unix seconds: far in the future, so the message stored above is before it.
        {"a wait for mail after a time to come",
         {"wait", "subject:Already", "--since", "4102444800", "--timeout", "0.3"},
         true,
         1,
         "quillmere wait: no matching message within 0.3 s\n"},
        {"since as Unix seconds out of range",
         {"wait", "subject:Already", "--since", "99999999999999999999"},
         true,
         2,
         "quillmere wait: since: the time is out of range"},
        {"since naming no message",
         {"wait", "subject:Already", "--since", "no-such-id"},
         true,
         2,
         "quillmere wait: since: no message with id"},
        {"a malformed query", {"wait", "is:maybe"}, true, 2, "quillmere wait: query: column 4"},
        {"no instance there",
         {"list", "--url", "http://127.0.0.1:9"},
         false,
         2,
         "quillmere list: "},
        {"an unknown option",
         {"wait", "--bogus"},
         true,
         2,
         "quillmere wait: unknown option --bogus"},
        {"--json with --links",
         {"wait", "x", "--json", "--links"},
         true,
         2,
         "quillmere wait: --json and --links exclude each other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must leave standard output empty; only the start of standard error is
        // compared, so trailing detail such as a connection error may vary.
        const auto ran = cli(c.args, c.with_url);
        EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    // since= as Unix seconds before the message finds it.
    const auto found = cli({"wait", "subject:Already", "--since", "1", "--timeout", "5"});
    // Since 1 is one second after the epoch, so the stored message lies after it and the wait
    // succeeds.
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("\nSubject: Already here\n"), std::string::npos) << found.out;
}

TEST_F(ClientTest, ListAndPurgeWorkOnWhatTheQueryMatches) {
    ASSERT_EQ(deliver("a@user.test", "First", "one"), "250 OK message queued\r\n");
    ASSERT_EQ(deliver("b@user.test", "Second", "two"), "250 OK message queued\r\n");
    const auto listed = cli({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Newest first, one a line.
    EXPECT_NE(listed.out.find("Second\n"), std::string::npos);
    // The find above guards this one: if "Second" were missing, npos would not compare as less and
    // the order check would fail.
    EXPECT_LT(listed.out.find("Second\n"), listed.out.find("First\n")) << listed.out;

    // A purge with a query removes only what matches, and the count is reported in the singular
    // for one.
    EXPECT_EQ(cli({"purge", "subject:First"}).out, "Deleted 1 message\n");
    const auto left = cli({"list", "--json"});
    const auto json = util::Json::parse(left.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << left.out;
    ASSERT_EQ(json.at("messages").size(), 1u);
    EXPECT_EQ(json.at("messages")[0].value("subject", ""), "Second");
    // With no query a purge removes everything that is left, here one message.
    EXPECT_EQ(cli({"purge"}).out, "Deleted 1 message\n");
    // An empty store lists nothing at all, not even a header line.
    EXPECT_EQ(cli({"list"}).out, "");
}

} // namespace
} // namespace quillmere::app
