// The command bridge: every command with JSON in and JSON out, and the decoding rules.
#include "app/bridge.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <future>
#include <thread>
#include <vector>

namespace quillmere::app {
namespace {

using testing::TempDir;

// Each test gets a fresh store in a temporary directory with its default inbox, a Bridge on it and
// one thread running the io_context. The work guard keeps run() from returning while nothing is
// queued, and TearDown drops the guard and joins the thread. The runner passed to the Bridge calls
// its work at once, on the calling thread.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = *db::Database::open(dir_ / "quillmere.db");
        inbox_ = *db_->get_or_create_default_inbox();
        bridge_ = std::make_unique<Bridge>(db_, events_, runtime_.get_executor(),
                                           [](std::move_only_function<void()> work) { work(); });
        thread_ = std::thread([this] { runtime_.run(); });
    }

    void TearDown() override {
        // Without the guard, run() returns once the queued handlers are done, so join does not
        // hang.
        work_.reset();
        thread_.join();
    }

    // The reply as the page would see it: the JSON text, or "rejected: <text>".
    std::string call(const std::string& command, const std::string& args) {
        // The promise makes the call block until the callback has run, whichever thread runs it.
        std::promise<Reply> promise;
        bridge_->invoke(command, util::Json::parse(args),
                        [&promise](Reply reply) { promise.set_value(std::move(reply)); });
        auto reply = promise.get_future().get();
        // A rejection becomes text, so each case compares a single string.
        return reply ? util::dump_json(*reply) : "rejected: " + reply.error();
    }

    std::string store_message(const std::string& subject, const std::string& raw = "raw\r\n") {
        db::NewEmail e;
        e.inbox_id = inbox_.id;
        e.subject = subject;
        e.from_address = "a@example.com";
        e.raw_source = raw;
        // A fixed receive time keeps the expected JSON the same on every run.
        e.received_at = 1700000000;
        return *db_->insert_email(e);
    }

    // dir_ is declared before db_ and runtime_, so it is destroyed after them and the directory
    // outlives the open store.
    TempDir dir_;
    std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
    std::shared_ptr<db::Database> db_;
    db::Inbox inbox_;
    boost::asio::io_context runtime_;
    // Initialised from runtime_, which is declared above it and so is already constructed.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(runtime_);
    std::unique_ptr<Bridge> bridge_;
    // The last member, so it is destroyed first; TearDown has joined it by then.
    std::thread thread_;
};

TEST_F(BridgeTest, ArgumentsAreDecodedByKindInTableOrder) {
    struct Case {
        const char* command;
        const char* args;
        const char* expected;
    };
    // The rows fix the decoding rules. A wrong JSON kind is named in the message. null is a wrong
    // kind for a required string but is accepted for list_emails' inboxId. Unknown arguments are
    // ignored. Arguments are checked in table order: name before address, inboxId before limit.
    // Integers must fit in 64 bits, with both ends accepted; one past the top is echoed as
    // written, and 10^20 appears as 1e+20. Command names are case-sensitive.
    const Case cases[] = {
        {"get_email", R"({"id":42})", R"(rejected: get_email: argument "id" must be a string, got a number)"},
        {"get_email", R"({"id":null})", R"(rejected: get_email: argument "id" must be a string, got null)"},
        {"get_email", R"({})", R"(rejected: get_email: missing required argument "id")"},
        {"get_email", R"({"id":"nope","extra":[1]})", "null"},
        {"create_inbox", R"({"address":1})", R"(rejected: create_inbox: missing required argument "name")"},
        {"create_inbox", R"({"name":"x","address":true})",
         R"(rejected: create_inbox: argument "address" must be a string, got a boolean)"},
        {"list_emails", R"({"limit":10.5})",
         R"(rejected: list_emails: argument "limit" must be an integer, got a fractional number)"},
        {"list_emails", R"({"limit":"10"})",
         R"(rejected: list_emails: argument "limit" must be an integer, got a string)"},
        {"list_emails", R"({"offset":9223372036854775808})",
         R"(rejected: list_emails: argument "offset" must be an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808)"},
        {"list_emails", R"({"offset":100000000000000000000})",
         R"(rejected: list_emails: argument "offset" must be an integer from -9223372036854775808 to 9223372036854775807, got 1e+20)"},
        {"list_emails", R"({"inboxId":5,"limit":1.5})",
         R"(rejected: list_emails: argument "inboxId" must be a string, got a number)"},
        {"list_emails", R"({"inboxId":null,"limit":-9223372036854775808,"offset":9223372036854775807})", "[]"},
        {"search_emails", R"({"inboxId":"x"})", R"(rejected: search_emails: missing required argument "query")"},
        {"delete_all_emails", R"({"inboxId":{}})",
         R"(rejected: delete_all_emails: argument "inboxId" must be a string, got an object)"},
        {"run_link_check", R"({"emailId":[]})",
         R"(rejected: run_link_check: argument "emailId" must be a string, got an array)"},
        {"List_Inboxes", "{}", R"(rejected: unknown command "List_Inboxes")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(call(c.command, c.args), c.expected);
    }
    // No row in the table may have stored a message.
    EXPECT_EQ(db_->total_email_count().value(), 0);
}

TEST_F(BridgeTest, MessageCommandsAnswerWithRecordShapes) {
    const std::string first = store_message("First", "Subject: First\r\n\r\nline\r\n");
    const std::string second = store_message("Second");

    const std::string listed = call("list_emails", "{}");
    // Leaving inboxId out and passing null give the same listing.
    EXPECT_EQ(listed, call("list_emails", R"({"inboxId":null})"));
    // Both messages share received_at, and the one stored later is listed first. Each entry
    // carries summary fields without the raw source.
    EXPECT_EQ(listed, R"([{"id":")" + second + R"(","inbox_id":")" + inbox_.id +
                          R"(","from_address":"a@example.com","from_name":"","subject":"Second",)"
                          R"("received_at":1700000000,"read":false,"has_attachments":false,)"
                          R"("size_bytes":0},{"id":")" +
                          first + R"(","inbox_id":")" + inbox_.id +
                          R"(","from_address":"a@example.com","from_name":"","subject":"First",)"
                          R"("received_at":1700000000,"read":false,"has_attachments":false,)"
                          R"("size_bytes":0}])");

    // The first read answers with the state before it and marks the message read.
    auto opened = util::Json::parse(call("get_email", R"({"id":")" + first + R"("})"));
    EXPECT_EQ(opened["read"], false);
    EXPECT_EQ(opened["spam_score"], nullptr);
    // The second read sees read = true, which is also why the inbox and the stats below show one
    // unread.
    opened = util::Json::parse(call("get_email", R"({"id":")" + first + R"("})"));
    EXPECT_EQ(opened["read"], true);
    EXPECT_EQ(call("list_inboxes", "{}"),
              R"([{"id":")" + inbox_.id + R"(","name":"Default","address":"","created_at":)" +
                  std::to_string(inbox_.created_at) + R"(,"email_count":2,"unread_count":1}])");
    EXPECT_EQ(call("get_stats", "{}"), R"({"total":2,"unread":1})");

    EXPECT_EQ(call("export_email_eml", R"({"id":")" + first + R"("})"),
              R"("Subject: First\r\n\r\nline\r\n")");
    // A missing message is rejected by the exports, while get_email and get_attachment_content
    // answer null.
    EXPECT_EQ(call("export_email_eml", R"({"id":"gone"})"), "rejected: Email not found");
    EXPECT_EQ(call("search_emails", R"({"query":"SEC"})").find("Second") != std::string::npos, true);
    EXPECT_EQ(call("list_attachments", R"({"emailId":")" + first + R"("})"), "[]");
    EXPECT_EQ(call("get_link_checks", R"({"emailId":")" + first + R"("})"), "[]");

    const auto attachment = *db_->insert_attachment(first, "a.bin", "application/octet-stream",
                                                    std::string("\x00\x7f\xff", 3));
    const auto empty = *db_->insert_attachment(first, "e.txt", "text/plain", "");
    // Bytes travel as base64 text: a number per byte made 50 MiB into a quarter of a gigabyte.
    EXPECT_EQ(call("get_attachment_content", R"({"id":")" + attachment + R"("})"), R"("AH//")");
    EXPECT_EQ(call("get_attachment_content", R"({"id":")" + empty + R"("})"), R"("")");
    EXPECT_EQ(call("export_email_raw", R"({"id":")" + first + R"("})"),
              R"("U3ViamVjdDogRmlyc3QNCg0KbGluZQ0K")");
    EXPECT_EQ(call("get_attachment_content", R"({"id":"none"})"), "null");

    // Deleting an unknown id is not an error. delete_all_emails then answers with how many it
    // removed, which is 1 because second is already gone.
    EXPECT_EQ(call("delete_email", R"({"id":")" + second + R"("})"), "null");
    EXPECT_EQ(call("delete_email", R"({"id":"unknown"})"), "null");
    EXPECT_EQ(call("delete_all_emails", "{}"), "1");
    EXPECT_EQ(call("get_stats", "{}"), R"({"total":0,"unread":0})");
    EXPECT_EQ(call("get_email", R"({"id":")" + first + R"("})"), "null");
}

TEST_F(BridgeTest, InboxAndSettingsCommands) {
    // An empty name and an empty address are accepted.
    const auto created = util::Json::parse(call("create_inbox", R"({"name":"","address":""})"));
    EXPECT_EQ(created["name"], "");
    EXPECT_EQ(created["email_count"], 0);
    EXPECT_EQ(created["unread_count"], 0);
    const std::string id = created["id"];
    store_message("kept in default");
    // Only the new inbox is emptied, so it reports 0 while the default inbox keeps its message.
    EXPECT_EQ(call("delete_all_emails", R"({"inboxId":")" + id + R"("})"), "0");
    EXPECT_EQ(call("delete_inbox", R"({"id":")" + id + R"("})"), "null");
    EXPECT_EQ(util::Json::parse(call("list_inboxes", "{}")).size(), 1u);

    // theme starts as "dark". An unknown key answers null rather than a rejection.
    EXPECT_EQ(call("get_setting", R"({"key":"theme"})"), R"("dark")");
    EXPECT_EQ(call("update_setting", R"({"key":"theme","value":"light"})"), "null");
    EXPECT_EQ(call("get_setting", R"({"key":"theme"})"), R"("light")");
    EXPECT_EQ(call("get_setting", R"({"key":"never"})"), "null");
    const auto all = util::Json::parse(call("get_all_settings", "{}"));
    // get_all_settings answers with 17 [key, value] pairs, and the updated theme shows in the last
    // one.
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(util::dump_json(all.front()), R"(["auto_create_inbox","true"])");
    EXPECT_EQ(util::dump_json(all.back()), R"(["theme","light"])");
}

TEST_F(BridgeTest, StoreErrorsReachThePageUnchanged) {
    // Dropping tables behind the store makes each command fail, and the SQLite message reaches the
    // page as the rejection text, word for word.
    testing::RawSqlite(dir_ / "quillmere.db").exec("DROP TABLE email; DROP TABLE inbox_count");
    EXPECT_EQ(call("list_emails", "{}"), "rejected: no such table: email");
    EXPECT_EQ(call("get_stats", "{}"), "rejected: no such table: inbox_count");
    EXPECT_EQ(call("export_email_eml", R"({"id":"x"})"), "rejected: no such table: email");
}

TEST_F(BridgeTest, SanitiseAndSpamProbeNeedNoStore) {
    // sanitize_html drops event-handler attributes and script tags but keeps the script's text.
    // preview_document wraps its result in a full document, keeps bgcolor and drops the script
    // together with its text.
    EXPECT_EQ(call("sanitize_html", R"({"html":""})"), R"("")");
    EXPECT_EQ(call("sanitize_html", R"({"html":"<b onclick=\"x()\">hi</b><script>s</script>"})"),
              R"("<b>hi</b>s")");
    EXPECT_EQ(call("preview_document",
                   R"({"html":"<body bgcolor=\"#eee\"><b onclick=\"x()\">hi</b><script>s</script>"})"),
              R"("<!DOCTYPE html><html><head></head><body bgcolor=\"#eee\"><b>hi</b></body></html>")");
    // SpamAssassin is there when its client answers on the PATH, whatever else is installed.
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    std::filesystem::create_directories(dir_ / "bin");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    struct Case {
        const char* name;
        std::optional<int> exit_status; // of `spamc --version`; nullopt: no spamc at all
        const char* available;
    };
    const Case cases[] = {
        {"no spamc", std::nullopt, "false"},
        {"a spamc that answers", 0, "true"},
        {"a spamc that fails", 1, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so every case starts without it; remove on a missing file just returns
        // false.
        std::filesystem::remove(dir_ / "bin" / "spamc");
        if (c.exit_status) {
            testing::write_file(dir_ / "bin" / "spamc",
                                "#!/bin/sh\necho 'SpamAssassin Client version 4.0.1'\nexit " +
                                    std::to_string(*c.exit_status) + "\n");
            // owner_all lets the shell script run as a program.
            std::filesystem::permissions(dir_ / "bin" / "spamc",
                                         std::filesystem::perms::owner_all);
        }
        EXPECT_EQ(call("check_spam_available", "{}"), c.available);
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

// A hostile mail can take seconds to clean; the synchronous commands answer meanwhile.
TEST_F(BridgeTest, SanitisingRunsApartFromTheSynchronousCommands) {
    // The runtime's one thread is held, so the cleaning cannot have run yet.
    std::promise<void> release;
    // The posted handler holds the runtime's one thread until release is set, so sanitize_html,
    // which runs there, stays queued.
    boost::asio::post(runtime_, [held = release.get_future().share()] { held.wait(); });
    std::promise<Reply> sanitised;
    bridge_->invoke("sanitize_html", util::Json::parse(R"({"html":"<b onclick=x>b</b>"})"),
                    [&sanitised](Reply reply) { sanitised.set_value(std::move(reply)); });
    auto pending = sanitised.get_future();
    // get_stats still answers meanwhile, so the synchronous commands do not wait for the runtime.
    EXPECT_EQ(call("get_stats", "{}"), R"({"total":0,"unread":0})");
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    const Reply reply = pending.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(util::dump_json(*reply), R"("<b>b</b>")");
    // sanitize_html decodes its arguments by the same rules, so an emailId that is not a string is
    // rejected.
    EXPECT_EQ(call("sanitize_html", R"({"html":"<p>x","emailId":7})"),
              R"(rejected: sanitize_html: argument "emailId" must be a string, got a number)");
}

TEST_F(BridgeTest, SmtpStatusIsAnsweredAndEachChangeEmitted) {
    std::vector<std::string> emitted;
    // The subscriber records each emitted event as "name payload" for the single comparison at the
    // end.
    events_->subscribe([&](std::string_view name, const util::Json& payload) {
        emitted.push_back(std::string(name) + " " + util::dump_json(payload));
    });
    // Before any set, the status is starting, with an empty host, port 0 and a null reason.
    EXPECT_EQ(call("get_smtp_status", "{}"),
              R"({"state":"starting","host":"","port":0,"reason":null})");
    bridge_->smtp_status()->set(
        {commands::SmtpStatus::State::not_listening, "127.0.0.1", 1025, "port 1025 is in use"});
    const std::string failed =
        R"({"state":"not_listening","host":"127.0.0.1","port":1025,"reason":"port 1025 is in use"})";
    // The unknown argument is ignored, and the one set produced exactly one smtp-status event
    // carrying the same JSON.
    EXPECT_EQ(call("get_smtp_status", R"({"ignored":1})"), failed);
    EXPECT_EQ(emitted, std::vector<std::string>{"smtp-status " + failed});
}

TEST_F(BridgeTest, RunLinkCheckAnswersAfterTheRunAndTwiceAtOnce) {
    const std::string id = store_message("links");
    // A single stored link to a .invalid host, a name that never resolves.
    ASSERT_TRUE(db_->insert_link_checks(id, {"http://host.invalid/"}));
    std::promise<Reply> first, second;
    bridge_->invoke("run_link_check", util::Json::parse(R"({"emailId":")" + id + R"("})"),
                    [&](Reply r) { first.set_value(std::move(r)); });
    bridge_->invoke("run_link_check", util::Json::parse(R"({"emailId":")" + id + R"("})"),
                    [&](Reply r) { second.set_value(std::move(r)); });
    // Both overlapping runs answer null, and the email still has one row, now marked dns_error.
    EXPECT_EQ(util::dump_json(first.get_future().get().value()), "null");
    EXPECT_EQ(util::dump_json(second.get_future().get().value()), "null");
    const auto rows = db_->get_link_checks(id).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "dns_error");
}

TEST_F(BridgeTest, UpdateCommandsRunOnTheRuntimeAndReportFailures) {
    // No release server listens there: both commands must answer with the failure, not hang.
    setenv("QUILLMERE_UPDATE_ENDPOINT", "https://127.0.0.1:9/releases/update.json", 1);
    for (const char* command : {"check_for_update", "download_and_install"}) {
        SCOPED_TRACE(command);
        const std::string reply = call(command, "{}");
        EXPECT_TRUE(reply.starts_with("rejected: ")) << reply;
        EXPECT_EQ(reply.find("unknown command"), std::string::npos) << reply;
    }
    unsetenv("QUILLMERE_UPDATE_ENDPOINT");
}

} // namespace
} // namespace quillmere::app
