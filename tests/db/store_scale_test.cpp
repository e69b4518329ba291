// What keeps the store's costs flat as it grows: the kept counts, the search index, transactions,
// retention, and the in-place upgrade of files written by 1.0.2.
#include "db/database.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace quillmere::db {
namespace {

using testing::RawSqlite;
using testing::TempDir;

NewEmail email_in(const std::string& inbox_id, std::string subject, std::int64_t received_at,
                  std::string text = "body") {
    NewEmail e;
    e.inbox_id = inbox_id;
    e.from_address = "sender@example.com";
    e.from_name = "Sender";
    e.subject = std::move(subject);
    e.text_body = std::move(text);
    e.raw_source = "Subject: " + e.subject + "\r\n\r\n" + e.text_body;
    e.received_at = received_at;
    return e;
}

std::string sql_text(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// The counts the store reports against a count of every row.
void expect_counts_exact(Database& db, RawSqlite& raw) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> recount;
    for (const auto& id : raw.texts("SELECT id FROM inbox"))
        recount[id] = {
            raw.integer("SELECT COUNT(*) FROM email WHERE inbox_id = " + sql_text(id)),
            raw.integer("SELECT COUNT(*) FROM email WHERE read = 0 AND inbox_id = " + sql_text(id))};
    auto inboxes = db.list_inboxes();
    ASSERT_TRUE(inboxes) << inboxes.error().message;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> reported;
    for (const auto& inbox : *inboxes)
        reported[inbox.id] = {inbox.email_count, inbox.unread_count};
    EXPECT_EQ(reported, recount);
    EXPECT_EQ(db.total_email_count().value(), raw.integer("SELECT COUNT(*) FROM email"));
    EXPECT_EQ(db.total_unread_count().value(),
              raw.integer("SELECT COUNT(*) FROM email WHERE read = 0"));
}

TEST(StoreCounts, StayExactThroughEveryChange) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    RawSqlite raw(dir / "quillmere.db");
    const auto a = db->create_inbox("A", "*@a.test").value();
    const auto b = db->create_inbox("B", "*@b.test").value();
    std::vector<std::string> ids;
    std::int64_t t = 1700000000;

    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"inserts into two inboxes",
         [&] {
             for (int i = 0; i < 6; ++i)
                 ids.push_back(db->insert_email(email_in(i % 2 ? b.id : a.id, "m", t++)).value());
         }},
        {"mark read, twice", [&] {
             ASSERT_TRUE(db->mark_email_read(ids[0]));
             ASSERT_TRUE(db->mark_email_read(ids[0]));
             ASSERT_TRUE(db->mark_email_read(ids[1]));
         }},
        {"delete a read and an unread message", [&] {
             ASSERT_TRUE(db->delete_email(ids[1]));
             ASSERT_TRUE(db->delete_email(ids[2]));
             ASSERT_TRUE(db->delete_email("no-such-id"));
         }},
        {"a unit that fails keeps nothing", [&] {
             auto failed = db->transaction([&]() -> Result<void> {
                 (void)db->insert_email(email_in(a.id, "rolled back", t++));
                 (void)db->mark_email_read(ids[4]);
                 return std::unexpected(Error{"stop"});
             });
             EXPECT_FALSE(failed);
         }},
        {"delete all of one inbox", [&] { ASSERT_TRUE(db->delete_all_emails(a.id)); }},
        {"more mail, then the inbox deleted with its messages", [&] {
             for (int i = 0; i < 3; ++i)
                 ids.push_back(db->insert_email(email_in(a.id, "n", t++)).value());
             ASSERT_TRUE(db->delete_inbox(a.id));
         }},
        {"retention by count", [&] {
             for (int i = 0; i < 4; ++i)
                 ids.push_back(db->insert_email(email_in(b.id, "r", t++)).value());
             EXPECT_EQ(db->apply_retention(3, 0, t).value(), 3u);
         }},
        {"delete everything", [&] { ASSERT_TRUE(db->delete_all_emails(std::nullopt)); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        expect_counts_exact(*db, raw);
    }
    EXPECT_EQ(raw.count_rows("inbox_count WHERE inbox_id = " + sql_text(a.id)), 0)
        << "a deleted inbox leaves no count behind";
}

// Whether thread `tid` of this process is asleep on a lock (a futex wait), read from /proc.
bool blocked_on_a_lock(pid_t tid) {
    const std::string syscall =
        testing::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return syscall.starts_with(std::to_string(SYS_futex) + " ");
}

TEST(StoreTransactions, NestedUnitsRollBackAloneAndOtherThreadsWaitOutside) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    const auto inbox = db->get_or_create_default_inbox().value();
    std::atomic<bool> inside = false;
    std::atomic<bool> other_ran_inside = false;
    std::atomic<pid_t> other_tid = 0;
    std::atomic<bool> other_done = false;
    std::thread other;
    auto outer = db->transaction([&]() -> Result<void> {
        inside = true;
        // Another thread's statement waits for the unit to end instead of landing in it.
        other = std::thread([&] {
            const auto email = email_in(inbox.id, "other thread", 2);
            other_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            (void)db->insert_email(email);
            other_ran_inside = inside.load();
            other_done = true;
        });
        EXPECT_TRUE(db->insert_email(email_in(inbox.id, "kept", 1)));
        auto inner = db->transaction([&]() -> Result<void> {
            EXPECT_TRUE(db->insert_email(email_in(inbox.id, "undone", 1)));
            return std::unexpected(Error{"inner failure"});
        });
        EXPECT_EQ(inner.error().message, "inner failure");
        // The unit ends only once the other thread has got as far as waiting for it (or, were
        // nothing keeping it out, has finished inside it).
        for (int i = 0; i < 6000; ++i) {
            if (other_done || (other_tid != 0 && blocked_on_a_lock(other_tid)))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        inside = false;
        return {};
    });
    other.join();
    ASSERT_TRUE(outer) << outer.error().message;
    EXPECT_FALSE(other_ran_inside);
    std::vector<std::string> subjects;
    const auto rows = db->list_emails(std::nullopt, -1, 0).value();
    for (const auto& row : rows)
        subjects.push_back(row.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"other thread", "kept"}));
}

TEST(StoreCheckpoints, TheWalIsCopiedBackWithoutWaitingForItsLimit) {
    TempDir dir;
    const auto path = dir / "quillmere.db";
    auto db = *Database::open(path);
    const auto inbox = db->get_or_create_default_inbox().value();
    const auto wal = std::filesystem::path(path.string() + "-wal");
    // About 12 MiB in commits of 64 KiB: past the 8 MiB that wake the checkpoint thread, well
    // short of the 40 MiB at which a commit would checkpoint by itself.
    const std::string body(16 * 1024, 'x');
    for (int batch = 0; batch < 96; ++batch)
        ASSERT_TRUE(db->transaction([&]() -> Result<void> {
            for (int i = 0; i < 4; ++i)
                if (auto id = db->insert_email(email_in(inbox.id, "big", 1700000000, body)); !id)
                    return std::unexpected(id.error());
            return {};
        }));
    ASSERT_LT(std::filesystem::file_size(wal), 40u << 20);
    // The thread copies what was committed when it woke (about 8 MiB); commits after that stay in
    // the WAL until it is full again, so how much more is copied depends on timing.
    bool copied = false;
    for (int i = 0; i < 1000 && !copied; ++i) {
        copied = std::filesystem::file_size(path) > (4u << 20);
        if (!copied)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(copied) << "the database file holds " << std::filesystem::file_size(path)
                        << " bytes; the WAL " << std::filesystem::file_size(wal);
}

// The LIKE scan the index must agree with, row for row.
std::vector<std::string> scanned(RawSqlite& raw, const std::string& query,
                                 const std::optional<std::string>& inbox_id) {
    const std::string pattern = sql_text("%" + query + "%");
    return raw.texts("SELECT id FROM email WHERE (subject LIKE " + pattern +
                     " OR from_address LIKE " + pattern + " OR from_name LIKE " + pattern +
                     " OR text_body LIKE " + pattern + ")" +
                     (inbox_id ? " AND inbox_id = " + sql_text(*inbox_id) : "") +
                     " ORDER BY received_at DESC, rowid DESC LIMIT 100");
}

TEST(StoreSearch, TheIndexFindsExactlyWhatTheScanFinds) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    RawSqlite raw(dir / "quillmere.db");
    const auto big = db->create_inbox("Big", "").value();
    const auto small = db->create_inbox("Small", "").value();

    // Words with ASCII case, non-ASCII letters, LIKE's wildcards and quotes, so that every
    // difference between the index's folding and LIKE's shows.
    const std::vector<std::string> words = {
        "Order",   "order",  "ORDER", "invoice", "Grüße", "GRÜSSE", "straße", "Ärger",   "ärger",
        "50%",     "off_",   "a_b",   "\"quoted\"", "it's", "naïve", "日本語", "emoji😀", "xyzzy",
        "confirm", "RESET",  "token", "abc",     "ab",    "x"};
    std::mt19937 random(12345);
    auto pick = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += (i ? " " : "") + words[random() % words.size()];
        return text;
    };
    // Enough messages that a common word has more candidates than the few-candidates plan
    // takes, with received_at ties so that the order's second key matters.
    std::int64_t t = 1700000000;
    ASSERT_TRUE(db->transaction([&]() -> Result<void> {
        for (int i = 0; i < 2600; ++i) {
            NewEmail e = email_in(i % 10 == 0 ? small.id : big.id, pick(3), t, pick(12));
            e.from_name = pick(1);
            e.from_address = words[random() % words.size()] + "@example.com";
            if (random() % 3 == 0)
                ++t;
            if (auto id = db->insert_email(e); !id)
                return std::unexpected(id.error());
        }
        return {};
    }));
    // Deleted and changed rows must leave the index too.
    raw.exec("DELETE FROM email WHERE rowid % 97 = 0");
    raw.exec("UPDATE email SET subject = 'renamed xyzzy' WHERE rowid % 89 = 0");

    const std::vector<std::string> queries = {
        "",       "%",        "_",        "order",      "ORDER",   "Order inv", "invoice",
        "grüße",  "GRÜSSE",   "ärger",    "ÄRGER",      "50%",     "50\\%",     "off_",
        "a_b",    "f_ ",      "\"quoted", "it's",       "naïve",   "日本",      "日本語",
        "😀",     "emoji😀",  "xyzzy",    "renamed",    "renamed xyzzy", "r%d x",  "ab",
        "x",      "nothing at all", "order order order", "@example.com", "e@exa", "token RESET",
        "con%irm", "__________________________________________",
        // Candidates everywhere, matches rare or clustered: each of the index's plans.
        "order_order", "ORDER%ORDER%ORDER%ORDER%ORDER", "order%xyzzy%order%naïve"};
    for (const auto& query : queries) {
        for (const auto& inbox : {std::optional<std::string>{}, std::optional(big.id),
                                  std::optional(small.id)}) {
            SCOPED_TRACE("query \"" + query + "\" in " + inbox.value_or("all"));
            auto found = db->search_emails(query, inbox);
            ASSERT_TRUE(found) << found.error().message;
            std::vector<std::string> ids;
            for (const auto& row : *found)
                ids.push_back(row.id);
            EXPECT_EQ(ids, scanned(raw, query, inbox));
        }
    }
}

TEST(StoreSearch, BulkDeletionsLeaveTheIndexInStep) {
    TempDir dir;
    auto db = *Database::open(dir / "quillmere.db");
    RawSqlite raw(dir / "quillmere.db");
    const auto big = db->create_inbox("Big", "").value();
    const auto small = db->create_inbox("Small", "").value();
    const auto fill = [&](const Inbox& inbox, int count, const std::string& word) {
        ASSERT_TRUE(db->transaction([&]() -> Result<void> {
            for (int i = 0; i < count; ++i)
                if (auto id = db->insert_email(email_in(inbox.id, word + " " + std::to_string(i),
                                                        1700000000 + i, "shared text"));
                    !id)
                    return std::unexpected(id.error());
            return {};
        }));
    };
    // Each step deletes more than stays, and at least the thousand that make a deletion bulk.
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> queries;
    };
    const Step steps[] = {
        {"one inbox emptied, the other kept",
         [&] {
             fill(big, 1500, "bulky");
             fill(small, 40, "keeper");
             ASSERT_EQ(db->delete_all_emails(big.id).value(), 1500u);
         },
         {"bulky", "keeper", "shared text", "keeper 3"}},
        {"retention by count",
         [&] {
             fill(big, 1200, "older");
             fill(small, 10, "newest");
             raw.exec("UPDATE email SET received_at = 1800000000 WHERE subject LIKE 'newest%'");
             EXPECT_EQ(db->apply_retention(10, 0, 1800000000).value(), 1240u);
         },
         {"older", "keeper", "newest", "shared text"}},
        {"an inbox deleted with its messages",
         [&] {
             fill(big, 1100, "cascade");
             ASSERT_TRUE(db->delete_inbox(big.id));
         },
         {"cascade", "newest", "shared text"}},
        {"everything",
         [&] {
             fill(small, 1000, "last");
             ASSERT_EQ(db->delete_all_emails(std::nullopt).value(), 1010u);
         },
         {"newest", "last", "shared text"}},
        {"new mail after it all", [&] { fill(small, 3, "fresh"); }, {"fresh", "shared text"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        expect_counts_exact(*db, raw);
        for (const auto& query : step.queries) {
            SCOPED_TRACE(query);
            const auto found = db->search_emails(query, std::nullopt).value();
            std::vector<std::string> ids;
            for (const auto& row : found)
                ids.push_back(row.id);
            EXPECT_EQ(ids, scanned(raw, query, std::nullopt));
        }
        // The index holds exactly the rows that are left.
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM email_search WHERE email_search MATCH 'har'"),
                  raw.count_rows("email"));
    }
    EXPECT_EQ(raw.texts("SELECT name FROM sqlite_master WHERE name = 'email_search_delete'"),
              std::vector<std::string>{"email_search_delete"});
}

// A copy of a store written by 1.0.2: two inboxes, three messages (one read), one attachment,
// three link rows, the seeded settings.
std::filesystem::path store_from_102(const TempDir& dir) {
    const auto path = dir / "quillmere.db";
    testing::write_file(path, testing::read_file(testing::fixture("store/quillmere-1.0.2.db")));
    return path;
}

TEST(StoreUpgrade, AFileFrom102IsUpgradedInPlaceAndLosesNothing) {
    TempDir dir;
    const auto path = store_from_102(dir);
    {
        RawSqlite raw(path);
        ASSERT_EQ(raw.integer("PRAGMA user_version"), 0);
        // Mail older than the seeded 30 days, so that a retention the upgrade left on would
        // show.
        raw.exec("UPDATE email SET received_at = received_at - 400 * 86400");
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    RawSqlite raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), schema_version);
    EXPECT_EQ(raw.count_rows("email"), 3);
    EXPECT_EQ(raw.count_rows("attachment"), 1);
    EXPECT_EQ(raw.count_rows("link_check"), 3);
    EXPECT_EQ((*db)->get_setting("retention_max_emails").value(), "0");
    EXPECT_EQ((*db)->get_setting("retention_max_days").value(), "0");
    EXPECT_EQ((*db)->apply_retention(0, 0, 1900000000).value(), 0u);
    expect_counts_exact(**db, raw);
    const auto inboxes = (*db)->list_inboxes().value();
    ASSERT_EQ(inboxes.size(), 2u);
    EXPECT_EQ(inboxes[0].name, "Default");
    EXPECT_EQ(inboxes[0].email_count, 2);
    EXPECT_EQ(inboxes[0].unread_count, 1);
    EXPECT_EQ(inboxes[1].email_count, 1);
    // Rows stored before the upgrade are in the search index.
    for (const char* query : {"weekly", "Grüße VOM", "host-7", "shop.test/track"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ((*db)->search_emails(query, std::nullopt).value().size(),
                  scanned(raw, query, std::nullopt).size());
        EXPECT_FALSE(scanned(raw, query, std::nullopt).empty());
    }

    // Opening again changes nothing, and a value its owner chose is never touched.
    ASSERT_TRUE((*db)->set_setting("retention_max_emails", "1000"));
    db->reset();
    ASSERT_TRUE(Database::open(path));
    EXPECT_EQ(raw.count_rows("email"), 3);
    EXPECT_EQ(raw.texts("SELECT value FROM settings WHERE key = 'retention_max_emails'"),
              std::vector<std::string>{"1000"});
}

// A store as an earlier (or later) version left it: one message (its id in `email_id`) with one
// attachment ("logo.png", its id in `attachment_id`), written by this version and then taken
// back by `sql`.
struct EarlierStore {
    std::string email_id;
    std::string attachment_id;
};
EarlierStore store_as_left_by(const std::filesystem::path& path, const std::string& sql) {
    EarlierStore made;
    {
        auto db = Database::open(path);
        EXPECT_TRUE(db) << db.error().message;
        NewEmail email;
        email.inbox_id = (*db)->get_or_create_default_inbox().value().id;
        email.raw_source = "Subject: before\r\n\r\nhi\r\n";
        made.email_id = (*db)->insert_email(email).value();
        made.attachment_id =
            (*db)->insert_attachment(made.email_id, "logo.png", "image/png", "PNG").value();
    }
    RawSqlite(path).exec(sql);
    return made;
}

TEST(StoreUpgrade, AVersion1FileKeepsItsRowsAndGainsTheRawBytes) {
    TempDir dir;
    const auto path = dir / "quillmere.db";
    const std::string earlier =
        store_as_left_by(path, "ALTER TABLE email DROP COLUMN envelope_to; ALTER TABLE email "
                               "DROP COLUMN raw_bytes; ALTER TABLE attachment DROP COLUMN "
                               "content_id; ALTER TABLE email DROP COLUMN smtp_session; "
                               "PRAGMA user_version = 1")
            .email_id;
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    RawSqlite raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), schema_version);
    EXPECT_EQ((*db)->get_email_raw(earlier).value(), "Subject: before\r\n\r\nhi\r\n");
    // Mail stored before envelopes were kept has none, rather than a failing row.
    EXPECT_EQ((*db)->get_envelope_to(earlier).value(), std::vector<std::string>{});
    // Nor how it came.
    EXPECT_EQ((*db)->get_smtp_session(earlier).value(), util::Json(nullptr));
    NewEmail latin1;
    latin1.inbox_id = (*db)->get_or_create_default_inbox().value().id;
    latin1.raw_source = "Subject: caf\xEF\xBF\xBD\r\n";
    latin1.raw_bytes = "Subject: caf\xE9\r\n";
    const auto id = (*db)->insert_email(latin1).value();
    EXPECT_EQ((*db)->get_email_raw(id).value(), "Subject: caf\xE9\r\n");
    EXPECT_EQ((*db)->get_email(id).value()->raw_source, "Subject: caf\xEF\xBF\xBD\r\n");
    EXPECT_EQ((*db)->get_email_raw("no-such-id").value(), std::nullopt);

    // How a message came is kept as its object; a damaged text reads as unknown.
    NewEmail sent;
    sent.inbox_id = latin1.inbox_id;
    sent.raw_source = "Subject: s\r\n";
    sent.smtp_session = R"({"client":"127.0.0.1","helo":"app","port":1465,"tls":"TLSv1.3 X",)"
                        R"("auth_mechanism":null,"auth_user":null})";
    const auto sent_id = (*db)->insert_email(sent).value();
    EXPECT_EQ(util::dump_json((*db)->get_smtp_session(sent_id).value()), sent.smtp_session);
    raw.exec("UPDATE email SET smtp_session = 'not json' WHERE id = '" + sent_id + "'");
    EXPECT_EQ((*db)->get_smtp_session(sent_id).value(), util::Json(nullptr));
    EXPECT_EQ((*db)->get_smtp_session("no-such-id").value(), util::Json(nullptr));
}

TEST(StoreUpgrade, AVersion3FileGainsContentIdsAndKeepsItsAttachments) {
    TempDir dir;
    const auto path = dir / "quillmere.db";
    const auto [email_id, earlier] = store_as_left_by(
        path, "ALTER TABLE attachment DROP COLUMN content_id; ALTER TABLE email DROP COLUMN "
              "smtp_session; PRAGMA user_version = 3");
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    RawSqlite raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), schema_version);
    // A part stored before has no Content-ID: listed under the files, never behind a cid:.
    EXPECT_EQ((*db)->get_attachment_content(earlier).value(), std::optional<std::string>("PNG"));
    EXPECT_EQ((*db)->list_inline_parts(email_id).value().size(), 0u);
    ASSERT_TRUE((*db)->insert_attachment(email_id, "a.png", "image/png", "A", "logo@x"));
    ASSERT_TRUE((*db)->insert_attachment(email_id, "b.gif", "image/gif", "B", "b@x"));
    ASSERT_TRUE((*db)->insert_attachment(email_id, "c.txt", "text/plain", "C"));
    const auto parts = (*db)->list_inline_parts(email_id).value();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content_id, "logo@x");
    EXPECT_EQ(parts[0].content_type, "image/png");
    EXPECT_EQ(parts[0].content, "A");
    EXPECT_EQ(parts[1].content_id, "b@x");
    EXPECT_EQ((*db)->list_attachments(email_id).value().size(), 4u);
    EXPECT_EQ(raw.texts("SELECT COALESCE(content_id, 'none') FROM attachment ORDER BY rowid"),
              (std::vector<std::string>{"none", "logo@x", "b@x", "none"}));
}

// A later version's store, opened by this one (after a downgrade, say): its version and what
// that version added stay, so the later version finds its file as it left it, and this one still
// reads and writes the rows it knows.
TEST(StoreUpgrade, AFileFromALaterVersionKeepsItsVersionAndWhatItAdded) {
    TempDir dir;
    const auto path = dir / "quillmere.db";
    const auto earlier =
        store_as_left_by(path, "ALTER TABLE email ADD COLUMN later_column TEXT DEFAULT 'kept'; "
                               "CREATE TABLE later_table (x); INSERT INTO later_table VALUES (7); "
                               "PRAGMA user_version = " +
                                   std::to_string(schema_version + 1));
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    RawSqlite raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), schema_version + 1);
    EXPECT_EQ(raw.integer("SELECT x FROM later_table"), 7);
    EXPECT_EQ(raw.texts("SELECT later_column FROM email"), std::vector<std::string>{"kept"});
    EXPECT_EQ((*db)->get_email_raw(earlier.email_id).value(), "Subject: before\r\n\r\nhi\r\n");
    EXPECT_EQ((*db)->get_attachment_content(earlier.attachment_id).value(),
              std::optional<std::string>("PNG"));
    NewEmail later;
    later.inbox_id = (*db)->get_or_create_default_inbox().value().id;
    later.raw_source = "Subject: after\r\n\r\n";
    ASSERT_TRUE((*db)->insert_email(later));
    EXPECT_EQ(raw.count_rows("email"), 2);
    expect_counts_exact(**db, raw);
}

TEST(StoreUpgrade, AnUpgradeThatFailsLeavesTheFileAsItWas) {
    TempDir dir;
    const auto path = store_from_102(dir);
    // Something in the way of the upgrade, part-way through it.
    RawSqlite(path).exec("CREATE TABLE email_search (x)");
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "table email_search already exists");
    RawSqlite raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
    EXPECT_EQ(raw.count_rows("sqlite_master WHERE name IN ('inbox_count', 'email_count_insert')"), 0);
    EXPECT_EQ(raw.texts("SELECT value FROM settings WHERE key LIKE 'retention%' ORDER BY key"),
              (std::vector<std::string>{"30", "1000"}));
    EXPECT_EQ(raw.count_rows("email"), 3);
}

} // namespace
} // namespace quillmere::db
