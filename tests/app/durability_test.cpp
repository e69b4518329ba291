// The running program's promise to its SMTP clients: "250" means the message is in the store, so
// it can be read at once and survives a crash right after the reply.
#include "db/database.hpp"

#include "support/process.hpp"
#include "support/raw_sqlite.hpp"
#include "support/smtp_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace quillmere::app {
namespace {

using testing::RawSqlite;
using testing::TempDir;

// A client that has said hello and sends whole transactions; deliver() gives the final reply's
// code.
class SmtpClient {
public:
    // Reads the greeting and says HELO once, so each deliver() starts a new transaction on the
    // same session.
    explicit SmtpClient(std::uint16_t port) : client_(port) {
        (void)client_.reply();
        (void)client_.exchange("HELO durability.test\r\n");
    }

    std::string deliver(const std::string& data) {
        // The first three characters of the final reply; an empty reply stays empty, which the
        // stop test reads as the program being gone.
        return client_.transaction("sender@example.com", {"someone@example.com"}, data)
            .substr(0, 3);
    }

private:
    testing::SmtpClient client_;
};

// The subject is used both in the header and in the one link, so each message is unique, holds
// exactly one link, and its raw source can be rebuilt byte for byte.
std::string message(const std::string& subject) {
    return "Subject: " + subject + "\r\nTo: someone@example.com\r\n\r\nSee https://example.com/" +
           subject + "\r\n";
}

// A store with link checks off, so that nothing leaves the machine.
std::filesystem::path prepared_store(const TempDir& dir) {
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    auto db = db::Database::open(data / "quillmere.db");
    // EXPECT rather than ASSERT, since the function has to return the path.
    EXPECT_TRUE(db && (*db)->set_setting("link_check_enabled", "false"));
    return data;
}

// After each 250, a separate raw SQLite connection must already see the row; reading from outside
// the program shows the store was written before the reply.
TEST(Durability, AMessageCanBeReadTheMomentItsReplyArrives) {
    TempDir dir;
    const auto data = prepared_store(dir);
    auto program = testing::start_headless(data);
    ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
    RawSqlite raw(data / "quillmere.db");
    SmtpClient client(program.smtp_port);
    for (int i = 0; i < 100; ++i) {
        const std::string subject = "read-after-send-" + std::to_string(i);
        ASSERT_EQ(client.deliver(message(subject)), "250");
        // The subjects hold only letters, digits and hyphens, so they can be put into the SQL as
        // quoted literals.
        ASSERT_EQ(raw.integer("SELECT COUNT(*) FROM email WHERE subject = '" + subject + "'"), 1)
            << subject;
    }
}

TEST(Durability, EightBitMailIsStoredWithItsBytes) {
    TempDir dir;
    const auto data = prepared_store(dir);
    auto program = testing::start_headless(data);
    ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
    // The literal is split after each \xE9 so that the next "e", itself a hex digit, is not read
    // as part of the escape.
    const std::string latin1 = "Subject: Dessert\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: text/plain; charset=iso-8859-1\r\n"
                               "Content-Transfer-Encoding: 8bit\r\n\r\nCr\xE8me br\xFBl\xE9" "e\r\n";
    SmtpClient client(program.smtp_port);
    ASSERT_EQ(client.deliver(latin1), "250");
    // The session goes on after it.
    ASSERT_EQ(client.deliver(message("next")), "250");

    auto db = *db::Database::open(data / "quillmere.db");
    const auto listed = db->search_emails("Dessert", std::nullopt).value();
    ASSERT_EQ(listed.size(), 1u);
    const auto email = db->get_email(listed[0].id).value();
    ASSERT_TRUE(email);
    // The text body is decoded from Latin-1 into UTF-8, while the raw source keeps the bytes as
    // they were sent.
    EXPECT_EQ(email->text_body, "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\r\n");
    EXPECT_EQ(db->get_email_raw(listed[0].id).value(), latin1);
}

// Eight clients keep sending while the program is stopped: killed outright, or asked to stop
// (then it answers the sessions and stores what it accepted before it exits).
TEST(Durability, AStopWhileClientsSendLosesNoAcknowledgedMessage) {
    struct Case {
        int signal;
        // A clean exit shows that the signal was handled, not its default action.
        int exit_status;
    };
    // The wait reports death by a signal as 128 plus its number, as shells do: 137 for SIGKILL.
    const Case cases[] = {{SIGKILL, 128 + SIGKILL}, {SIGTERM, 0}, {SIGINT, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDir dir;
        const auto data = prepared_store(dir);
        auto program = testing::start_headless(data);
        ASSERT_NE(program.smtp_port, 0) << program.process->error_output();

        std::mutex mutex;
        std::vector<std::string> acknowledged;
        std::atomic<bool> stop = false;
        std::vector<std::thread> clients;
        // The lambda's own c, captured by value, is the client's number; its subjects
        // "c<client>-<count>" are unique across all eight clients.
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&, c] {
                try {
                    SmtpClient client(program.smtp_port);
                    for (int i = 0; !stop; ++i) {
                        const std::string subject = "c" + std::to_string(c) + "-" + std::to_string(i);
                        const auto code = client.deliver(message(subject));
                        if (code.empty())
                            break; // the program is gone
                        // Only messages answered 250 are recorded; anything else was sent but
                        // never promised.
                        if (code == "250") {
                            std::lock_guard lock(mutex);
                            acknowledged.push_back(subject);
                        }
                    }
                } catch (const std::exception&) {
                    // The program is gone.
                }
            });
        // The signal comes mid-traffic, once 400 messages are acknowledged or 60 s have passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (acknowledged.size() >= 400 || std::chrono::steady_clock::now() > deadline)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        program.process->signal(c.signal);
        EXPECT_EQ(program.process->wait(), c.exit_status) << program.process->error_output();
        stop = true;
        for (auto& client : clients)
            client.join();
        // Checked only after every thread is joined, since a failed ASSERT returns at once and a
        // joinable thread must not be left behind.
        ASSERT_GE(acknowledged.size(), 400u);

        // The next start opens the file the stop left and goes on storing.
        auto restarted = testing::start_headless(data);
        ASSERT_NE(restarted.smtp_port, 0) << restarted.process->error_output();
        // The restart opens the same data directory and must still accept a new message.
        EXPECT_EQ(SmtpClient(restarted.smtp_port).deliver(message("after")), "250");

        auto db = *db::Database::open(data / "quillmere.db");
        RawSqlite raw(data / "quillmere.db");
        for (const auto& subject : acknowledged) {
            SCOPED_TRACE(subject);
            const std::string where = " WHERE subject = '" + subject + "'";
            ASSERT_EQ(raw.texts("SELECT raw_source FROM email" + where),
                      std::vector<std::string>{message(subject)});
            // Each acknowledged message's one link has its one link_check row, so no row was lost
            // with the stop.
            EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM link_check WHERE email_id = "
                                  "(SELECT id FROM email" + where + ")"),
                      1);
        }
        // The program's own counts must agree with raw row counts, so none of them was left stale
        // by the stop.
        EXPECT_EQ(db->total_email_count().value(), raw.count_rows("email"));
        EXPECT_EQ(db->total_unread_count().value(), raw.count_rows("email WHERE read = 0"));
        const auto inboxes = db->list_inboxes().value();
        ASSERT_EQ(inboxes.size(), 1u);
        // All the mail went to one inbox, and its count matches the rows.
        EXPECT_EQ(inboxes[0].email_count, raw.count_rows("email"));
        EXPECT_EQ(db->search_emails("after", std::nullopt).value().size(), 1u);
    }
}

TEST(Durability, MaxMessagesKeepsTheNewestForThisRunOnly) {
    TempDir dir;
    const auto data = prepared_store(dir);
    auto program = testing::start_headless(data, {"--max-messages", "2"});
    ASSERT_NE(program.smtp_port, 0) << program.process->error_output();
    SmtpClient client(program.smtp_port);
    for (const char* subject : {"first", "second", "third"})
        ASSERT_EQ(client.deliver(message(subject)), "250");
    RawSqlite raw(data / "quillmere.db");
    // Rowid order is insertion order: with a limit of two, the oldest message is gone.
    EXPECT_EQ(raw.texts("SELECT subject FROM email ORDER BY rowid"),
              (std::vector<std::string>{"second", "third"}));
    // The stored setting keeps its value, so the limit given on the command line holds only for
    // this run.
    EXPECT_EQ(raw.texts("SELECT value FROM settings WHERE key = 'retention_max_emails'"),
              std::vector<std::string>{"1000"});
}

} // namespace
} // namespace quillmere::app
