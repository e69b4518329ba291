// The storage layer against real database files in a temporary directory.
#include "db/database.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere::db {
namespace {

using testing::RawSqlite;
using testing::TempDir;

// Builds a complete message whose raw source and headers embed the subject. size_bytes is the raw
// source length: for "Hello" that is 14 + 4 + 4 = 22 bytes, the figure checked in the
// serialisation test.
NewEmail sample_email(const std::string& inbox_id, const std::string& subject = "Hello",
                      std::int64_t received_at = 1700000000) {
    NewEmail e;
    e.inbox_id = inbox_id;
    // Every sample carries the same message_id, and the tests insert many of them, so duplicates
    // must be accepted.
    e.message_id = "abc@example.com";
    e.from_address = "sender@example.com";
    e.from_name = "Sender";
    e.to_addresses = R"(["to@example.com"])";
    e.subject = subject;
    e.html_body = "<p>Hi</p>";
    e.text_body = "Hi";
    e.raw_source = "Subject: " + subject + "\r\n\r\nHi\r\n";
    e.headers_json = R"({"Subject":[")" + subject + R"("]})";
    e.size_bytes = static_cast<std::int64_t>(e.raw_source.size());
    e.received_at = received_at;
    return e;
}

// Each test gets a fresh file in its own temporary directory, holding one inbox "Main" with an
// empty address pattern.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(path());
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
        auto inbox = db_->create_inbox("Main", "");
        ASSERT_TRUE(inbox);
        inbox_ = *inbox;
    }

    std::filesystem::path path() const { return dir_ / "quillmere.db"; }

    // Uses EXPECT because ASSERT needs a void function. On failure it returns "" so the test goes
    // on and fails at a later check.
    std::string insert(const NewEmail& email) {
        auto id = db_->insert_email(email);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or("");
    }

    // A failed list records the failure and yields no subjects, so the comparison that follows
    // also fails.
    std::vector<std::string> subjects(const Result<std::vector<EmailSummary>>& list) {
        EXPECT_TRUE(list) << list.error().message;
        std::vector<std::string> out;
        for (const auto& s : list.value_or(std::vector<EmailSummary>{}))
            out.push_back(s.subject);
        return out;
    }

    TempDir dir_;
    std::shared_ptr<Database> db_;
    Inbox inbox_;
};

TEST(DatabaseOpen, FreshFileGetsSchemaAndSeeds) {
    TempDir dir;
    auto db = Database::open(dir / "quillmere.db");
    ASSERT_TRUE(db) << db.error().message;
    RawSqlite raw(dir / "quillmere.db");
    // Tables named with the email_search_ prefix are left out, so only the seven named tables are
    // compared.
    EXPECT_EQ(raw.texts("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                        "'email_search_%' ORDER BY name"),
              (std::vector<std::string>{"attachment", "email", "email_search", "inbox",
                                        "inbox_count", "link_check", "settings"}));
    // The file must be in write-ahead log mode, and user_version must equal schema_version.
    EXPECT_EQ(raw.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(raw.integer("PRAGMA user_version"), schema_version);

    auto settings = (*db)->get_all_settings();
    ASSERT_TRUE(settings);
    // The seventeen seeded keys come back ordered by key. The same count of 17 is checked after
    // delete_all_emails.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"auto_create_inbox", "true"},      {"link_check_allowlist", ""},
        {"link_check_enabled", "true"},     {"link_check_get_fallback", "false"},
        {"notifications_enabled", "true"},  {"retention_max_days", "30"},
        {"retention_max_emails", "1000"},   {"smtp_auth_users", ""},
        {"smtp_host", "127.0.0.1"},         {"smtp_port", "1025"},
        {"smtp_starttls_port", "1587"},     {"smtp_starttls_required", "false"},
        {"smtp_tls_cert", ""},              {"smtp_tls_key", ""},
        {"smtps_port", "1465"},             {"spam_check_enabled", "false"},
        {"theme", "dark"},
    };
    EXPECT_EQ(*settings, expected);
}

// Rows and a changed setting survive a reopen. A seed key deleted behind the database's back is
// restored with its default, while the changed theme keeps "light".
TEST(DatabaseOpen, ReopeningKeepsRowsAndChangesAndReseedsRemovedKeys) {
    TempDir dir;
    {
        auto db = Database::open(dir / "quillmere.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->create_inbox("Kept", "*@kept.test"));
        ASSERT_TRUE((*db)->set_setting("theme", "light"));
        // Opens a second connection to the same file while the first is still open.
        RawSqlite(dir / "quillmere.db").exec("DELETE FROM settings WHERE key = 'smtp_port'");
    }
    auto db = Database::open(dir / "quillmere.db");
    ASSERT_TRUE(db);
    auto inboxes = (*db)->list_inboxes();
    ASSERT_TRUE(inboxes);
    ASSERT_EQ(inboxes->size(), 1u);
    EXPECT_EQ((*inboxes)[0].name, "Kept");
    EXPECT_EQ((*db)->get_setting("theme").value(), "light");
    EXPECT_EQ((*db)->get_setting("smtp_port").value(), "1025");
}

// Errors carry SQLite's own message. A file of 4096 'x' bytes has no valid header, and a path
// whose parent directories do not exist cannot be created.
TEST(DatabaseOpen, RefusesWhatIsNotADatabase) {
    TempDir dir;
    testing::write_file(dir / "quillmere.db", std::string(4096, 'x'));
    auto db = Database::open(dir / "quillmere.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "file is not a database");

    auto missing_parent = Database::open(dir / "no" / "such" / "quillmere.db");
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().message, "unable to open database file");
}

// Deleting an inbox removes its message along with that message's attachment and both link checks.
// The other inbox's message and its single link check stay.
TEST_F(DatabaseTest, DeletingAnInboxCascadesToMessagesAttachmentsAndLinks) {
    const std::string id = insert(sample_email(inbox_.id));
    ASSERT_TRUE(db_->insert_attachment(id, "a.txt", "text/plain", "abc"));
    ASSERT_TRUE(db_->insert_link_checks(id, {"https://a.test/", "https://b.test/"}));
    auto other = db_->create_inbox("Other", "");
    const std::string kept = insert(sample_email(other->id));
    ASSERT_TRUE(db_->insert_link_checks(kept, {"https://c.test/"}));

    ASSERT_TRUE(db_->delete_inbox(inbox_.id));
    RawSqlite raw(path());
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM email"), 1);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM attachment"), 0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM link_check"), 1);

    // Deleting a message also removes its link checks. Deleting unknown ids of either kind is
    // reported as success.
    ASSERT_TRUE(db_->delete_email(kept));
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM link_check"), 0);
    EXPECT_TRUE(db_->delete_email("no-such-id"));
    EXPECT_TRUE(db_->delete_inbox("no-such-id"));
}

// Foreign keys are enforced on this connection, and the refused insert leaves no row behind.
TEST_F(DatabaseTest, ForeignKeysRefuseOrphans) {
    auto id = db_->insert_email(sample_email("no-such-inbox"));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, "FOREIGN KEY constraint failed");
    EXPECT_EQ(RawSqlite(path()).integer("SELECT COUNT(*) FROM email"), 0);

    auto attachment = db_->insert_attachment("no-such-email", "a", "b", "c");
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(DatabaseTest, InsertLinkChecksStopsAtFirstFailureAndKeepsEarlierRows) {
    const std::string id = insert(sample_email(inbox_.id));
    // An empty URL list succeeds and inserts nothing.
    ASSERT_TRUE(db_->insert_link_checks(id, {}));
    // The same URL twice gives two rows with distinct ids, so url carries no uniqueness rule.
    ASSERT_TRUE(db_->insert_link_checks(id, {"https://same.test/", "https://same.test/"}));
    auto rows = db_->get_link_checks(id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_NE((*rows)[0].id, (*rows)[1].id);

    // A trigger makes the second insert of the batch fail.
    RawSqlite(path()).exec("CREATE TRIGGER refuse BEFORE INSERT ON link_check "
                         "WHEN NEW.url = 'https://bad.test/' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = db_->insert_link_checks(
        id, {"https://first.test/", "https://bad.test/", "https://never.test/"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused");
    // Rows inserted before the failure stay, and the third URL is never attempted. The batch is
    // therefore not undone as a whole.
    EXPECT_EQ(RawSqlite(path()).texts("SELECT url FROM link_check ORDER BY rowid"),
              (std::vector<std::string>{"https://same.test/", "https://same.test/",
                                        "https://first.test/"}));
}

// checked_at is set on every update, including a failed check with no status code. An unknown id
// still counts as success.
TEST_F(DatabaseTest, UpdateLinkCheckStampsTheTimeEvenForFailures) {
    const std::string id = insert(sample_email(inbox_.id));
    ASSERT_TRUE(db_->insert_link_checks(id, {"https://a.test/", "https://b.test/"}));
    auto rows = *db_->get_link_checks(id);
    // Captured before the updates, so each checked_at must lie between this value and the current
    // time.
    const auto before = util::unix_now();
    ASSERT_TRUE(db_->update_link_check(rows[0].id, "HEAD", 404, "client_error", ""));
    ASSERT_TRUE(db_->update_link_check(rows[1].id, "HEAD", std::nullopt, "dns_error", "HEAD failed: dns"));
    ASSERT_TRUE(db_->update_link_check("no-such-id", "HEAD", 200, "ok", ""));
    rows = *db_->get_link_checks(id);
    EXPECT_EQ(rows[0].status_code, 404);
    EXPECT_EQ(rows[1].status_code, std::nullopt);
    EXPECT_EQ(rows[1].error_msg, "HEAD failed: dns");
    for (const auto& row : rows) {
        ASSERT_TRUE(row.checked_at.has_value());
        EXPECT_GE(*row.checked_at, before);
        EXPECT_LE(*row.checked_at, util::unix_now());
    }
}

// Messages are listed newest received_at first. Ties go to the later insert.
TEST_F(DatabaseTest, ListEmailsHonoursInboxLimitAndOffset) {
    auto other = *db_->create_inbox("Other", "");
    insert(sample_email(inbox_.id, "oldest", 100));
    insert(sample_email(other.id, "other", 200));
    insert(sample_email(inbox_.id, "middle", 300));
    insert(sample_email(inbox_.id, "newest", 400));
    // Same second as "newest" but stored later: it comes first.
    insert(sample_email(inbox_.id, "newest-later", 400));

    struct Case {
        bool in_inbox;
        std::int64_t limit;
        std::int64_t offset;
        std::vector<std::string> expected;
    };
    // A limit of -1 means no limit, an offset of -5 acts as 0, and a limit of 0 or an offset past
    // the end gives nothing. For example, {false, 2, 1} skips newest-later and takes newest and
    // middle. {true, 1, 3} skips three of Main's four and leaves oldest.
    const Case cases[] = {
        {false, 200, 0, {"newest-later", "newest", "middle", "other", "oldest"}},
        {false, 2, 1, {"newest", "middle"}},
        {false, -1, 0, {"newest-later", "newest", "middle", "other", "oldest"}},
        {false, 2, -5, {"newest-later", "newest"}},
        {false, 0, 0, {}},
        {false, 10, 10, {}},
        {true, 200, 0, {"newest-later", "newest", "middle", "oldest"}},
        {true, 1, 3, {"oldest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_inbox << " " << c.limit << " " << c.offset);
        auto inbox = c.in_inbox ? std::optional<std::string>(inbox_.id) : std::nullopt;
        EXPECT_EQ(subjects(db_->list_emails(inbox, c.limit, c.offset)), c.expected);
    }
    // An unknown inbox gives an empty list, not an error.
    EXPECT_EQ(subjects(db_->list_emails(std::string("unknown"), 10, 0)), std::vector<std::string>{});
}

TEST_F(DatabaseTest, LargeAndSmallInboxesListInTheSameOrder) {
    // Past a couple of thousand messages an inbox is listed through another query plan; both must
    // give the same newest-first order with ties broken by arrival.
    auto small = *db_->create_inbox("Small", "");
    std::vector<std::pair<std::int64_t, std::string>> expected_large;
    for (int i = 0; i < 2100; ++i) {
        // Times go back and forth so that arrival order and time order disagree.
        const std::int64_t at = (i * 7919) % 1000;
        insert(sample_email(inbox_.id, "large " + std::to_string(i), at));
        expected_large.emplace_back(at, "large " + std::to_string(i));
        // The small inbox gets i = 0, 500, 1000, 1500 and 2000, with times 0, 500, 0, 500 and 0.
        // Later-first tie order gives 1500, 500, then 2000, 1000, 0, as expected below.
        if (i % 500 == 0)
            insert(sample_email(small.id, "small " + std::to_string(i), at));
    }
    std::stable_sort(expected_large.begin(), expected_large.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // stable_sort keeps arrival order among ties; the list wants the later arrival first.
    std::vector<std::string> expected;
    // Walks each run of equal times [i, j) and appends it backwards, so later arrivals come first.
    for (std::size_t i = 0; i < expected_large.size();) {
        std::size_t j = i;
        while (j < expected_large.size() && expected_large[j].first == expected_large[i].first)
            ++j;
        // k-- > i counts k down from j-1 to i inclusive without going below zero on an unsigned
        // value.
        for (std::size_t k = j; k-- > i;)
            expected.push_back(expected_large[k].second);
        i = j;
    }
    // With limit 5 and offset 3, the page is positions 3 through 7 of the full order.
    const std::vector<std::string> page(expected.begin() + 3, expected.begin() + 8);
    EXPECT_EQ(subjects(db_->list_emails(inbox_.id, 5, 3)), page);
    EXPECT_EQ(subjects(db_->list_emails(inbox_.id, -1, 0)).size(), 2100u);
    EXPECT_EQ(subjects(db_->list_emails(small.id, 10, 0)),
              (std::vector<std::string>{"small 1500", "small 500", "small 2000", "small 1000",
                                        "small 0"}));
}

// The search matches subject, sender name, sender address and text body, but not the HTML body
// (the "needle" case). Case is folded for ASCII only. % and _ in the query act as wildcards.
// Results come newest first, and an empty query matches every message in scope.
TEST_F(DatabaseTest, SearchMatchesFourColumnsWithLikeRules) {
    auto other = *db_->create_inbox("Other", "");
    auto add = [&](const std::string& inbox, const std::string& subject, const std::string& name,
                   const std::string& text, const std::string& html, std::int64_t at) {
        NewEmail e = sample_email(inbox, subject, at);
        e.from_name = name;
        e.from_address = "someone@example.com";
        e.text_body = text;
        e.html_body = html;
        insert(e);
    };
    add(inbox_.id, "Invoice 2024", "Billing", "", "", 1);
    add(inbox_.id, "Welcome", "ADA lovelace", "", "", 2);
    add(inbox_.id, "Plain", "x", "your code is 50% off", "", 3);
    add(inbox_.id, "Html only", "x", "", "<b>needle</b>", 4);
    add(other.id, "Other invoice", "x", "", "", 5);
    add(inbox_.id, "Grüße", "x", "", "", 6);

    struct Case {
        const char* query;
        bool in_inbox;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"invoice", false, {"Other invoice", "Invoice 2024"}},
        {"invoice", true, {"Invoice 2024"}},
        {"LOVELACE", false, {"Welcome"}},
        {"SOMEONE@EXAMPLE", true, {"Grüße", "Html only", "Plain", "Welcome", "Invoice 2024"}},
        {"in%2024", false, {"Invoice 2024"}},
        {"50_ off", false, {"Plain"}},
        {"needle", false, {}},
        {"grüße", false, {"Grüße"}},
        {"GRÜSSE", false, {}},
        {"", true, {"Grüße", "Html only", "Plain", "Welcome", "Invoice 2024"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto inbox = c.in_inbox ? std::optional<std::string>(inbox_.id) : std::nullopt;
        EXPECT_EQ(subjects(db_->search_emails(c.query, inbox)), c.expected);
    }
}

// Results are capped at 100 and ordered newest first, so the message with time 119 leads.
TEST_F(DatabaseTest, SearchReturnsAtMostOneHundred) {
    for (int i = 0; i < 120; ++i)
        insert(sample_email(inbox_.id, "bulk " + std::to_string(i), i));
    auto found = db_->search_emails("bulk", std::nullopt);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 100u);
    EXPECT_EQ(found->front().subject, "bulk 119");
}

// get_email does not mark the message read; only mark_email_read does. That call succeeds on an
// unknown id too.
TEST_F(DatabaseTest, GetEmailReturnsTheRowWithoutMarkingIt) {
    NewEmail e = sample_email(inbox_.id);
    e.has_attachments = true;
    const std::string id = insert(e);
    auto email = db_->get_email(id);
    ASSERT_TRUE(email);
    ASSERT_TRUE(email->has_value());
    EXPECT_FALSE((*email)->read);
    EXPECT_TRUE((*email)->has_attachments);
    EXPECT_EQ((*email)->raw_source, e.raw_source);
    EXPECT_FALSE((*db_->get_email(id))->read);

    ASSERT_TRUE(db_->mark_email_read(id));
    EXPECT_TRUE((*db_->get_email(id))->read);
    EXPECT_TRUE(db_->mark_email_read("no-such-id"));

    // A missing message is a successful lookup holding an empty optional.
    auto missing = db_->get_email("no-such-id");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(DatabaseTest, AttachmentsKeepOrderAndExactBytes) {
    const std::string id = insert(sample_email(inbox_.id));
    // The length argument keeps the embedded NUL bytes, which a plain C string would cut off.
    const std::string binary("\x00\x01\xFF\x00z", 5);
    auto first = db_->insert_attachment(id, "bin.dat", "application/octet-stream", binary);
    auto empty = db_->insert_attachment(id, "empty.txt", "text/plain", "");
    // Attachments are listed in insertion order. Both contents are stored as blobs, the empty one
    // included, not NULL.
    ASSERT_TRUE(first && empty);

    auto list = db_->list_attachments(id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].filename, "bin.dat");
    EXPECT_EQ((*list)[0].size_bytes, 5);
    EXPECT_EQ((*list)[1].size_bytes, 0);

    EXPECT_EQ(db_->get_attachment_content(*first).value(), std::optional<std::string>(binary));
    EXPECT_EQ(db_->get_attachment_content(*empty).value(), std::optional<std::string>(""));
    EXPECT_EQ(RawSqlite(path()).integer("SELECT COUNT(*) FROM attachment WHERE typeof(content) = 'blob'"), 2);
    EXPECT_EQ(db_->get_attachment_content("no-such-id").value(), std::nullopt);

    // A NULL content, or one stored as text rather than blob, reads back as absent.
    RawSqlite(path()).exec("UPDATE attachment SET content = NULL WHERE id = '" + *first + "'");
    EXPECT_EQ(db_->get_attachment_content(*first).value(), std::nullopt);
    RawSqlite(path()).exec("UPDATE attachment SET content = 'text' WHERE id = '" + *first + "'");
    EXPECT_EQ(db_->get_attachment_content(*first).value(), std::nullopt);
}

// delete_all_emails returns how many messages it removed in the given inbox, or in all inboxes for
// nullopt. It leaves inboxes and settings in place and counts 0 on a second run.
TEST_F(DatabaseTest, DeleteAllCountsMessagesOfTheChosenScope) {
    auto other = *db_->create_inbox("Other", "");
    for (int i = 0; i < 3; ++i) {
        const std::string id = insert(sample_email(inbox_.id));
        ASSERT_TRUE(db_->insert_link_checks(id, {"https://a.test/", "https://b.test/"}));
    }
    insert(sample_email(other.id));
    insert(sample_email(other.id));

    EXPECT_EQ(db_->delete_all_emails(inbox_.id).value(), 3u);
    EXPECT_EQ(db_->total_email_count().value(), 2);
    EXPECT_EQ(db_->delete_all_emails(inbox_.id).value(), 0u);
    EXPECT_EQ(db_->delete_all_emails(std::nullopt).value(), 2u);
    EXPECT_EQ(db_->total_email_count().value(), 0);
    EXPECT_EQ(db_->list_inboxes()->size(), 2u);
    EXPECT_EQ(RawSqlite(path()).integer("SELECT COUNT(*) FROM settings"), 17);
}

// Totals and per-inbox counts follow the read flag. Inboxes are listed with Main, the first
// created, at index 0.
TEST_F(DatabaseTest, CountsFollowReadState) {
    auto other = *db_->create_inbox("Other", "");
    const std::string a = insert(sample_email(inbox_.id));
    insert(sample_email(inbox_.id));
    insert(sample_email(other.id));
    ASSERT_TRUE(db_->mark_email_read(a));

    EXPECT_EQ(db_->total_email_count().value(), 3);
    EXPECT_EQ(db_->total_unread_count().value(), 2);
    auto inboxes = db_->list_inboxes();
    ASSERT_TRUE(inboxes);
    ASSERT_EQ(inboxes->size(), 2u);
    EXPECT_EQ((*inboxes)[0].id, inbox_.id);
    EXPECT_EQ((*inboxes)[0].email_count, 2);
    EXPECT_EQ((*inboxes)[0].unread_count, 1);
    EXPECT_EQ((*inboxes)[1].email_count, 1);
    EXPECT_EQ((*inboxes)[1].unread_count, 1);
}

// A negative score is stored as given, and an unknown id is still a success.
TEST_F(DatabaseTest, SpamResultIsStoredOnTheMessage) {
    const std::string id = insert(sample_email(inbox_.id));
    ASSERT_TRUE(db_->set_spam_result(id, -1.5, "report text"));
    ASSERT_TRUE(db_->set_spam_result("no-such-id", 1.0, "x"));
    auto email = *db_->get_email(id);
    EXPECT_EQ(email->spam_score, -1.5);
    EXPECT_EQ(email->spam_report, "report text");
}

// A column of the wrong type makes list and search fail with a message naming the column.
// get_email and get_setting report the row as absent instead.
TEST_F(DatabaseTest, ConversionFailuresFailListsButReadAsAbsentInLookups) {
    const std::string id = insert(sample_email(inbox_.id));
    RawSqlite raw(path());
    // The column allows NULL; only the reader refuses it.
    raw.exec("UPDATE email SET from_name = NULL WHERE id = '" + id + "'");
    auto list = db_->list_emails(std::nullopt, 10, 0);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "column \"from_name\": expected text, found NULL");
    EXPECT_FALSE(db_->search_emails("", std::nullopt));
    EXPECT_EQ(db_->get_email(id).value(), std::nullopt);

    // 4294967296 is 2^32 and does not fit a 32-bit integer. The -7 below fits and reads as true,
    // since it is nonzero.
    raw.exec("UPDATE email SET from_name = 'x', read = 4294967296 WHERE id = '" + id + "'");
    list = db_->list_emails(std::nullopt, 10, 0);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "column \"read\": integer 4294967296 out of 32-bit range");
    EXPECT_EQ(db_->get_email(id).value(), std::nullopt);

    raw.exec("UPDATE email SET read = -7 WHERE id = '" + id + "'");
    EXPECT_TRUE(db_->list_emails(std::nullopt, 10, 0)->front().read);

    // The blob value makes get_all_settings fail, while get_setting for that key reads as absent.
    raw.exec("INSERT INTO settings (key, value) VALUES ('blob', x'00')");
    EXPECT_FALSE(db_->get_all_settings());
    EXPECT_EQ(db_->get_setting("blob").value(), std::nullopt);
}

TEST_F(DatabaseTest, SettingsReadWriteAndReplace) {
    EXPECT_EQ(db_->get_setting("never_written").value(), std::nullopt);
    ASSERT_TRUE(db_->set_setting("theme", "light"));
    ASSERT_TRUE(db_->set_setting("Zebra", ""));
    EXPECT_EQ(db_->get_setting("theme").value(), std::optional<std::string>("light"));
    EXPECT_EQ(db_->get_setting("Zebra").value(), std::optional<std::string>(""));
    auto all = *db_->get_all_settings();
    // 18 is the 17 seeds plus Zebra. The order is bytewise, so 'Z' (0x5A) sorts before every
    // lowercase key.
    ASSERT_EQ(all.size(), 18u);
    // Binary order: upper case before lower case.
    EXPECT_EQ(all.front().first, "Zebra");
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"theme", "light"}));
}

// The first call creates "Default" with an empty pattern, and the second returns the same row.
// Once it is deleted, the oldest remaining inbox is returned. Once every inbox is gone, a new one
// is created with a new id.
TEST(DatabaseInboxes, DefaultInboxIsTheOldestOrANewOne) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    auto created = db->get_or_create_default_inbox();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Default");
    EXPECT_EQ(created->address, "");
    auto again = db->get_or_create_default_inbox();
    EXPECT_EQ(again->id, created->id);
    // Empty names and duplicate patterns are both accepted.
    ASSERT_TRUE(db->create_inbox("", "*@x.test"));
    ASSERT_TRUE(db->create_inbox("", "*@x.test"));
    EXPECT_EQ(db->list_inboxes()->size(), 3u);

    ASSERT_TRUE(db->delete_inbox(created->id));
    auto oldest_left = db->get_or_create_default_inbox();
    EXPECT_EQ(oldest_left->address, "*@x.test");
    const auto remaining = db->list_inboxes().value();
    for (const auto& inbox : remaining)
        ASSERT_TRUE(db->delete_inbox(inbox.id));
    auto fresh = db->get_or_create_default_inbox();
    EXPECT_EQ(fresh->name, "Default");
    EXPECT_NE(fresh->id, created->id);
}

// Patterns match the whole address, ignoring case. * matches any run including an empty one, ?
// matches exactly one character, and % and _ are literal. When two patterns match, the earlier
// inbox wins: Domain beats the exact alice pattern.
TEST(DatabaseInboxes, PatternsMatchWholeAddresses) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    ASSERT_TRUE(db->create_inbox("Never", ""));
    auto domain = *db->create_inbox("Domain", "*@example.com");
    auto one = *db->create_inbox("One char", "user?@test.org");
    auto like = *db->create_inbox("Like", "a%b_c@like.test");
    auto later = *db->create_inbox("More specific but later", "alice@example.com");
    auto exact = *db->create_inbox("Exact", "Bob@Exact.Test");
    ASSERT_TRUE(db->insert_email(sample_email(domain.id)));

    struct Case {
        const char* address;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"alice@example.com", domain.id},
        {"ALICE@EXAMPLE.COM", domain.id},
        {"@example.com", domain.id},
        {"alice@example.com.evil", std::nullopt},
        {"alice@sub.example.com", std::nullopt},
        {"user1@test.org", one.id},
        {"userX@TEST.org", one.id},
        {"user@test.org", std::nullopt},
        {"user12@test.org", std::nullopt},
        {"aXYZbQc@like.test", like.id},
        {"abc@like.test", std::nullopt},
        {"bob@exact.test", exact.id},
        {" bob@exact.test", std::nullopt},
        {"", std::nullopt},
        {"ünïcode@example.com", domain.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto found = db->find_inbox_by_address(c.address);
        ASSERT_TRUE(found);
        if (!c.expected) {
            EXPECT_FALSE(found->has_value());
            continue;
        }
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->id, *c.expected);
        // Counts come back zero even for Domain, which holds one message.
        EXPECT_EQ((*found)->email_count, 0);
        EXPECT_EQ((*found)->unread_count, 0);
    }
    (void)later;
}

// Each record serialises with fixed keys in declaration order. Optional values that are empty
// become null.
TEST(DatabaseJson, RecordsSerialiseWithExactKeysAndOrder) {
    Email email{"e1", "i1", "m@x", "a@x", "A", "[\"b@x\"]", "[]", "[]", "Sübject", "<p>x</p>",
                "x", "raw", "{\"To\":[\"\"]}", true, 42, 1700000000, false, std::nullopt, ""};
    EXPECT_EQ(util::dump_json(util::Json(email)),
              R"({"id":"e1","inbox_id":"i1","message_id":"m@x","from_address":"a@x",)"
              R"("from_name":"A","to_addresses":"[\"b@x\"]","cc_addresses":"[]",)"
              R"("bcc_addresses":"[]","subject":"Sübject","html_body":"<p>x</p>",)"
              R"("text_body":"x","raw_source":"raw","headers_json":"{\"To\":[\"\"]}",)"
              R"("has_attachments":true,"size_bytes":42,"received_at":1700000000,"read":false,)"
              R"("spam_score":null,"spam_report":""})");

    struct ScoreCase {
        std::optional<double> score;
        const char* expected;
    };
    // Whole scores keep a ".0", and NaN and infinity, which JSON cannot hold, become null.
    const ScoreCase scores[] = {
        {2.5, "2.5"},
        {-0.1, "-0.1"},
        {3.0, "3.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : scores) {
        email.spam_score = c.score;
        EXPECT_EQ(util::Json(email)["spam_score"].dump(), c.expected);
    }

    EXPECT_EQ(util::dump_json(util::Json(EmailSummary{"e1", "i1", "a@x", "A", "S", 5, true, false, 9})),
              R"({"id":"e1","inbox_id":"i1","from_address":"a@x","from_name":"A","subject":"S",)"
              R"("received_at":5,"read":true,"has_attachments":false,"size_bytes":9})");
    EXPECT_EQ(util::dump_json(util::Json(Inbox{"i1", "Main", "*@x", 7, 0, 0})),
              R"({"id":"i1","name":"Main","address":"*@x","created_at":7,"email_count":0,)"
              R"("unread_count":0})");
    EXPECT_EQ(util::dump_json(util::Json(AttachmentMeta{"a1", "e1", "f.pdf", "application/pdf", 3})),
              R"({"id":"a1","email_id":"e1","filename":"f.pdf","content_type":"application/pdf",)"
              R"("size_bytes":3})");
    EXPECT_EQ(util::dump_json(util::Json(LinkCheck{"l1", "e1", "https://x/", "", std::nullopt,
                                                   "pending", "", std::nullopt})),
              R"({"id":"l1","email_id":"e1","url":"https://x/","method":"","status_code":null,)"
              R"("status":"pending","error_msg":"","checked_at":null})");
    EXPECT_EQ(util::dump_json(util::Json(LinkCheck{"l1", "e1", "https://x/", "HEAD", 301,
                                                   "redirect", "", 1700000001})),
              R"({"id":"l1","email_id":"e1","url":"https://x/","method":"HEAD","status_code":301,)"
              R"("status":"redirect","error_msg":"","checked_at":1700000001})");
    EXPECT_EQ(util::dump_json(util::Json(Stats{12, 3})), R"({"total":12,"unread":3})");
    EXPECT_EQ(util::dump_json(util::Json(std::vector<Stats>{})), "[]");
}

// Fields NewEmail does not set take their stored defaults: cc and bcc "[]", read false, spam_score
// null and spam_report "".
TEST_F(DatabaseTest, StoredMessageSerialisesWithColumnDefaults) {
    const std::string id = insert(sample_email(inbox_.id));
    auto email = **db_->get_email(id);
    EXPECT_EQ(util::dump_json(util::Json(email)),
              R"({"id":")" + id + R"(","inbox_id":")" + inbox_.id +
                  R"(","message_id":"abc@example.com","from_address":"sender@example.com",)"
                  R"("from_name":"Sender","to_addresses":"[\"to@example.com\"]","cc_addresses":"[]",)"
                  R"("bcc_addresses":"[]","subject":"Hello","html_body":"<p>Hi</p>","text_body":"Hi",)"
                  R"("raw_source":"Subject: Hello\r\n\r\nHi\r\n","headers_json":"{\"Subject\":[\"Hello\"]}",)"
                  R"("has_attachments":false,"size_bytes":22,"received_at":1700000000,"read":false,)"
                  R"("spam_score":null,"spam_report":""})");
}

} // namespace
} // namespace quillmere::db
