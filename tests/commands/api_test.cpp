// The commands behind the versioned API on a real store: what a wait's `since` means and which
// message a wait's look finds, and the headers a served file gets from what a sender wrote.
#include "commands/api.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillmere::commands::api {
namespace {

using quillmere::testing::TempDir;

// Each test gets a fresh database file in its own temporary directory, and keeps the default
// inbox's id so that every stored message lands in that inbox.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database is opened before the inbox id is fetched because store needs both; the
        // dereference and value() assume that opening and creating the inbox succeed.
        db_ = *db::Database::open(dir_ / "quillmere.db");
        inbox_ = db_->get_or_create_default_inbox().value().id;
    }

    // Inserts a message with a fixed sender and recipient, a text body built from the subject and
    // the given received_at, and returns the new id, which tests then use as a since or for
    // lookups; an empty html argument stores no HTML.
    std::string store(const std::string& subject, std::int64_t received_at,
                      const std::string& html = "") {
        db::NewEmail email;
        email.inbox_id = inbox_;
        email.from_address = "app@site.test";
        // Recipients are stored as the text of a JSON array, not as a plain address.
        email.to_addresses = R"(["dev@user.test"])";
        email.subject = subject;
        email.text_body = "body of " + subject;
        email.html_body = html;
        // The raw source is a minimal header section, a blank line and a body, with CRLF line
        // ends.
        email.raw_source = "Subject: " + subject + "\r\n\r\nbody\r\n";
        email.received_at = received_at;
        return db_->insert_email(email).value();
    }

    // The subject of the message a wait's look finds now, "" for none.
    std::string found(const std::string& query, const std::optional<search::Since>& since) {
        auto parsed = parse_query(query, std::nullopt);
        EXPECT_TRUE(parsed) << parsed.error().message;
        auto match = first_match(*db_, *parsed, since, 2'000'000'000);
        EXPECT_TRUE(match) << match.error().message;
        // The result holds an optional record: an error and an empty optional both give "", and a
        // record without a subject gives "?".
        return match && *match ? (**match).value("subject", "?") : "";
    }

    // dir_ is declared before db_, so it is built first and destroyed last, and the directory
    // outlives the open database.
    TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::string inbox_;
};

// parse_since reads all-digit text as Unix seconds and any other text as a message id looked up in
// the store; every refusal here carries status 400.
TEST_F(ApiTest, SinceIsUnixSecondsOrAStoredMessage) {
    const auto id = store("stored", 1'700'000'000);
    struct Case {
        std::string text;
        std::optional<search::Since> since; // nullopt: refused with `error`
        std::string error;
    };
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    // Leading zeros give the same time. 9223372036854775808 is one past the int64 maximum, and it
    // and any longer run of digits are refused as out of range rather than looked up as an id.
    const Case cases[] = {
        {"0", search::Since{std::int64_t{0}}, ""},
        {"1700000000", search::Since{std::int64_t{1'700'000'000}}, ""},
        {"0001700000000", search::Since{std::int64_t{1'700'000'000}}, ""},
        // As many digits as 64 bits take, and past them.
        {"9223372036854775799", search::Since{std::int64_t{9223372036854775799}}, ""},
        {"9223372036854775808", std::nullopt, "since: the time is out of range"},
        {"99999999999999999999999", std::nullopt, "since: the time is out of range"},
        {id, search::Since{id}, ""},
        {"no-such-id", std::nullopt, "since: no message with id \"no-such-id\""},
        // Not all digits: taken as an id, which no message has.
        {"-5", std::nullopt, "since: no message with id \"-5\""},
        {"17e8", std::nullopt, "since: no message with id \"17e8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_since(*db_, c.text);
        if (c.since) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            // Only `after` is compared, both for a time and for a stored id.
            EXPECT_EQ(parsed->after, c.since->after);
        } else {
            // An ASSERT here returns from the whole test, so one failing case hides the cases
            // after it.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().status, 400);
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
}

// Without since, the newest match answers (it may have come before the wait); with since, the
// oldest one after it, so that a test waiting for the next of several mails gets them in turn.
TEST_F(ApiTest, AWaitsLookFindsTheNewestMatchOrTheOldestAfterSince) {
    // The times are 100 seconds apart, with "Other" between them, so subject:Confirm matches three
    // messages, at 1'700'000'000, 1'700'000'100 and 1'700'000'300.
    const auto first = store("Confirm 1", 1'700'000'000);
    const auto second = store("Confirm 2", 1'700'000'100);
    store("Other", 1'700'000'200);
    store("Confirm 3", 1'700'000'300);
    struct Case {
        const char* name;
        std::string query;
        std::optional<search::Since> since;
        std::string subject;
    };
    // Worked cases: the time 1'700'000'050 falls between Confirm 1 and Confirm 2, so the oldest
    // match after it is Confirm 2. An empty query with since 0 matches every message, so Confirm 1
    // is found. The time 1'700'000'400 is past every message, so the result is "".
    const Case cases[] = {
        {"no since: the newest", "subject:Confirm", std::nullopt, "Confirm 3"},
        {"after a message: the next match", "subject:Confirm", search::Since{first}, "Confirm 2"},
        {"after the second", "subject:Confirm", search::Since{second}, "Confirm 3"},
        {"after a time", "subject:Confirm", search::Since{std::int64_t{1'700'000'050}},
         "Confirm 2"},
        {"after a time before all", "", search::Since{std::int64_t{0}}, "Confirm 1"},
        {"after the last", "subject:Confirm", search::Since{std::int64_t{1'700'000'400}}, ""},
        {"no match", "subject:Nothing", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found(c.query, c.since), c.subject);
    }
}

// A file's name and type are the sender's: whatever they hold, the headers built from them stay
// one header each, and the exact name travels in RFC 8187 form.
TEST_F(ApiTest, ServedFilesGetHeadersTheSenderCannotBreak) {
    // A single message carries every attachment, and each case adds a new one to it.
    const auto id = store("files", 1'700'000'000);
    struct Case {
        const char* name;
        std::string filename;
        std::string content_type;
        std::string disposition;
        std::string media_type;
    };
    // In the quoted filename, CR and LF are dropped, and each quote, backslash and byte past ASCII
    // becomes '_', as in "say _hi__.txt". filename* percent-encodes the exact bytes. An empty name
    // falls back to "attachment" in the quoted form only. A type that is empty or holds CR, LF or
    // a byte past ASCII becomes application/octet-stream, while a quoted parameter is kept.
    const Case cases[] = {
        {"a plain name", "report-2024.pdf", "application/pdf",
         "attachment; filename=\"report-2024.pdf\"; filename*=UTF-8''report-2024.pdf",
         "application/pdf"},
        {"a line break and a header after it", "a.pdf\r\nSet-Cookie: s=1",
         "text/plain\r\nX-Injected: 1",
         "attachment; filename=\"a.pdfSet-Cookie: s=1\"; "
         "filename*=UTF-8''a.pdf%0D%0ASet-Cookie%3A%20s%3D1",
         "application/octet-stream"},
        {"quotes and a backslash", "say \"hi\"\\.txt", "text/plain; charset=\"utf-8\"",
         "attachment; filename=\"say _hi__.txt\"; filename*=UTF-8''say%20%22hi%22%5C.txt",
         "text/plain; charset=\"utf-8\""},
        {"UTF-8", "r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf",
         "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
         "application/pdf"},
        {"no name and no type", "", "", "attachment; filename=\"attachment\"; filename*=UTF-8''",
         "application/octet-stream"},
        {"a type with a byte past ASCII", "x.bin", "image/p\xC3\xA9g",
         "attachment; filename=\"x.bin\"; filename*=UTF-8''x.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto attachment_id =
            db_->insert_attachment(id, c.filename, c.content_type, "bytes").value();
        const auto served = attachment(*db_, id, attachment_id);
        ASSERT_TRUE(served) << served.error().message;
        EXPECT_EQ(served->bytes, "bytes");
        EXPECT_EQ(served->disposition, c.disposition);
        EXPECT_EQ(served->media_type, c.media_type);
        // Both headers are checked for CR and LF on their own, whatever the expected strings say.
        for (const auto* header : {&served->disposition, &served->media_type})
            EXPECT_EQ(header->find_first_of("\r\n"), std::string::npos) << *header;
    }
    // An unknown attachment on an existing message gives 404. An unknown message gives the "no
    // message with id" text, and its status is not checked here.
    const auto missing = attachment(*db_, id, "no-such-attachment");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(attachment(*db_, "no-such-id", "x").error().message,
              "no message with id \"no-such-id\"");
}

// The served HTML loses event-handler attributes and script elements but keeps the text, and it is
// labelled as UTF-8 HTML.
TEST_F(ApiTest, HtmlIsServedCleanedAndOnlyWhenThereIsSome) {
    const auto with = store("with html", 1, "<p onclick=\"x()\">Hi</p><script>run()</script>");
    const auto without = store("text only", 2);
    const auto html = api::html(*db_, with);
    ASSERT_TRUE(html) << html.error().message;
    EXPECT_EQ(html->media_type, "text/html; charset=utf-8");
    EXPECT_EQ(html->bytes.find("onclick"), std::string::npos) << html->bytes;
    EXPECT_EQ(html->bytes.find("<script"), std::string::npos) << html->bytes;
    EXPECT_NE(html->bytes.find("Hi"), std::string::npos) << html->bytes;
    // A message stored with an empty html_body counts as having no HTML, and the refusal names its
    // id.
    const auto none = api::html(*db_, without);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 404);
    EXPECT_EQ(none.error().message, "message \"" + without + "\" has no HTML");
    // An unknown message id also gives 404.
    EXPECT_EQ(api::html(*db_, "no-such-id").error().status, 404);
}

} // namespace
} // namespace quillmere::commands::api
