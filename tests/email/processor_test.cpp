// Processing raw messages into rows: the fixtures under tests/fixtures/email, routing, and what is
// (not) stored when storage fails.
#include "email/processor.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::email {
namespace {

using testing::RawSqlite;
using testing::TempDir;

// This address is used as the sender whenever the message has none of its own: no_from.eml,
// no_to.eml and no_header_block.eml all expect it in from_address.
constexpr const char* envelope_from = "envelope@sender.test";
const std::vector<std::string> envelope_to = {"first@envelope.test", "second@envelope.test"};

// Leaves origin at its default, which KeepsHowTheMessageCame shows is stored as a JSON null smtp
// session.
smtp::RawSmtpMessage raw_message(std::string data) {
    return smtp::RawSmtpMessage{envelope_from, envelope_to, std::move(data)};
}

// Fixture bytes are passed on unchanged; FixturesGiveTheirFields compares get_email_raw against
// exactly these bytes.
smtp::RawSmtpMessage fixture_message(const std::string& name) {
    return raw_message(testing::read_file(testing::fixture("email/" + name)));
}

// Each test gets its own temporary folder and database. dir_ is declared before db_, so C++
// destroys db_ first and the database is released before the folder object goes.
class EmailProcessorTest : public ::testing::Test {
protected:
    // A failing ASSERT here ends the test before its body runs, so every test body may use db_.
    void SetUp() override {
        auto opened = db::Database::open(dir_ / "quillmere.db");
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
    }

    // This is the same file the fixture opened, for tests that open a second, raw SQLite
    // connection to see or change the database underneath db_.
    std::filesystem::path db_path() const { return dir_ / "quillmere.db"; }

    // Throws instead of using ASSERT_*, which may only appear in functions returning void;
    // googletest reports the exception as a failure of the running test. A lookup error and a
    // missing row both count as not stored.
    db::Email stored(const Processed& processed) {
        auto email = db_->get_email(processed.email_id);
        if (!email || !*email)
            throw std::runtime_error("message not stored");
        return **email;
    }

    TempDir dir_;
    std::shared_ptr<db::Database> db_;
};

// content holds the decoded bytes, and its length is also the size_bytes expected for the row.
struct ExpectedAttachment {
    std::string filename;
    std::string content_type;
    std::string content;
};

// Each optional left empty is not checked, so a row states only the fields it is about. to, cc and
// bcc are compared as exact stored text, so element order and spacing in those JSON arrays matter.
struct FixtureCase {
    const char* fixture;
    std::optional<std::string> message_id = {};
    std::optional<std::string> from_address = {};
    std::optional<std::string> from_name = {};
    std::optional<std::string> to = {};
    std::optional<std::string> cc = {};
    std::optional<std::string> bcc = {};
    std::optional<std::string> subject = {};
    std::optional<std::string> html_body = {};
    std::optional<std::string> text_body = {};
    // Compared as JSON objects: member order is not part of the stored text's meaning.
    std::optional<std::string> headers = {};
    std::optional<std::vector<ExpectedAttachment>> attachments = {};
    std::optional<std::vector<std::string>> links = {};
    // The text column, when the message is not UTF-8 (otherwise it is the message itself).
    std::optional<std::string> raw_source = {};
    // The Content-IDs kept for the parts, in order (parts without one are not listed).
    std::optional<std::vector<std::string>> content_ids = {};
};

const FixtureCase fixture_cases[] = {
    {.fixture = "alternative.eml",
     .message_id = "second@alt.test",
     .from_address = "ada@example.com",
     .from_name = "Ada Lovelace",
     .to = R"(["bob@example.com","carol@example.com"])",
     .cc = R"(["dan@example.com"])",
     .bcc = "[]",
     .subject = "Alternative",
     .html_body = "<p>Hello <b>Bob</b></p>",
     .text_body = "Hello Bob",
     .headers = R"({"Message-ID":["first@alt.test","second@alt.test"],
                    "From":["\"Ada Lovelace\" <ada@example.com>"],
                    "To":["Bob <bob@example.com>, carol@example.com"],"Cc":["Dan <dan@example.com>"],
                    "Subject":["Alternative"],"MIME-Version":["1.0"],
                    "Content-Type":["multipart/alternative; boundary=\"alt\""]})",
     .attachments = std::vector<ExpectedAttachment>{},
     .links = std::vector<std::string>{}},
    {.fixture = "html_only.eml",
     .text_body = "First paragraph over two lines\nFish & chips <3 \xC3\xA9t\xC3\xA9\nline\n"
                  "break A mail rel https://example.com/a",
     .links = std::vector<std::string>{"https://example.com/a"}},
    {.fixture = "text_only.eml",
     .html_body = "<html><body>Line one &lt;tag><br/>See https://example.com/path.<br/>"
                  "</body></html>",
     .text_body = "Line one <tag>\r\nSee https://example.com/path.\r\n",
     .links = std::vector<std::string>{"https://example.com/path."}},
    {.fixture = "subject_utf8_b.eml",
     .subject = "Gr\xC3\xBC\xC3\x9F"
                "e aus K\xC3\xB6ln"},
    {.fixture = "subject_utf8_q.eml",
     .subject = "Caf\xC3\xA9 au lait \xE2\x82\xAC"
                "5"},
    {.fixture = "subject_latin1.eml", .subject = "Ol\xC3\xA1 Jo\xC3\xA3o"},
    {.fixture = "split_encoded_words.eml",
     .from_address = "j@example.com",
     .from_name = "J\xC3\xBCrgen",
     .subject = "Hello world and caf\xC3\xA9"},
    {.fixture = "folded_headers.eml",
     .subject = "A subject that was folded",
     .headers = R"({"From":["a@example.com"],"To":["b@example.com"],
                    "Subject":["A subject that was folded"],
                    "X-Folded":["first part\n\tsecond part"]})"},
    {.fixture = "repeated_fields.eml",
     .from_address = "second@example.com",
     .from_name = "Second Sender",
     .subject = "Second subject",
     .headers = R"({"From":["First Sender <first@example.com>","Second Sender <second@example.com>"],
                    "Subject":["First subject","Second subject"],"To":["b@example.com"]})"},
    {.fixture = "to_group.eml",
     .to = R"(["one@example.com","two@example.com","solo@example.com"])",
     .cc = "[]"},
    {.fixture = "no_to.eml",
     .message_id = "",
     .from_address = "envelope@sender.test",
     .from_name = "",
     .to = R"(["first@envelope.test","second@envelope.test"])",
     .bcc = R"(["hidden@example.com"])"},
    {.fixture = "alternative.eml", .bcc = "[]"}, // envelope recipients never become Bcc
    {.fixture = "received_twice.eml",
     .headers = R"({"Received":["from a.example.com by b.example.com; Mon, 1 Jan 2024 10:00:00 +0000",
                                "from c.example.com by a.example.com; Mon, 1 Jan 2024 09:59:00 +0000"],
                    "X-Mailer":["Custom  Mailer 1.0"],"Date":["Mon, 1 Jan 2024 10:00:00 +0000"],
                    "From":["a@example.com"],"To":["b@example.com"],"Subject":["Trace"],
                    "In-Reply-To":["parent@example.com"],"References":["parent@example.com"],
                    "Keywords":["gamma"],"Content-Language":["de"],
                    "Comments":["d\u00e9j\u00e0 vu"],"Return-Path":["bounce@example.com"]})"},
    {.fixture = "lowercase_names.eml",
     .message_id = "lower@example.com",
     .subject = "lower",
     .headers = R"({"From":["a@example.com"],"To":["b@example.com"],"Subject":["lower"],
                    "Message-ID":["lower@example.com"],"List-ID":["Team list <team.example.com>"],
                    "MIME-Version":["1.0"],"Content-Type":["text/plain"],
                    "X-Custom":["one"],"x-custom":["two"]})"},
    {.fixture = "invalid_utf8_header.eml",
     .headers = R"({"From":["a@example.com"],"To":["b@example.com"],"Subject":["ok"],
                    "X-Bytes":["caf\ufffd \ufffd end"]})",
     .raw_source = "From: a@example.com\nTo: b@example.com\nSubject: ok\nX-Bytes: caf\xEF\xBF\xBD"
                   " \xEF\xBF\xBD end\n\nBody\n"},
    {.fixture = "attachments.eml",
     .text_body = "See attached.",
     .attachments =
         std::vector<ExpectedAttachment>{
             {"report.pdf", "application/pdf", "%PDF-1.4"},
             {"only-name.png", "image/png", "\x89PNG\r"},
             {"attachment", "application/zip", "PK"},
             {"untyped.bin", "application/octet-stream", "raw \xFF bytes"},
             {"notes.txt", "text/plain", "caf\xC3\xA9"},
         },
     .raw_source = "From: a@example.com\nTo: b@example.com\nSubject: Attachments\n"
                   "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n"
                   "Content-Type: text/plain\n\nSee attached.\n--mix\n"
                   "Content-Type: application/pdf; name=\"ignored.pdf\"\n"
                   "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                   "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQ=\n--mix\n"
                   "Content-Type: image/png; name=\"only-name.png\"\n"
                   "Content-Transfer-Encoding: base64\n\niVBORw0=\n--mix\n"
                   "Content-Type: application/zip\nContent-Disposition: attachment\n\nPK\n"
                   "--mix\nContent-Disposition: attachment; filename=\"untyped.bin\"\n\n"
                   "raw \xEF\xBF\xBD bytes\n--mix\n"
                   "Content-Type: text/plain; charset=iso-8859-1\n"
                   "Content-Disposition: attachment; filename=\"notes.txt\"\n\n"
                   "caf\xEF\xBF\xBD\n--mix--\n",
     .content_ids = std::vector<std::string>{}},
    {.fixture = "encoded_filenames.eml",
     .attachments =
         std::vector<ExpectedAttachment>{
             {"\xC3\xA9t\xC3\xA9.pdf", "application/pdf", "one"},
             {"Rechnung f\xC3\xBCr M\xC3\xA4rz.pdf", "application/pdf", "two"},
             {"\xC3\xA9t\xC3\xA9.txt", "text/plain", "three"},
         }},
    {.fixture = "attached_message.eml",
     .subject = "Forward",
     .text_body = "Forwarding.",
     .attachments =
         std::vector<ExpectedAttachment>{
             {"original.eml", "message/rfc822",
              "From: inner@example.com\r\nSubject:  Inner\r\n"
              "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
              "--inner\r\nContent-Type: text/plain\r\n\r\nInner text\r\n--inner--\r\n"}}},
    {.fixture = "latin1_body.eml",
     .text_body = "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                  "e \xC3\xA0 5\xC2\xA4\n",
     .raw_source = "From: a@example.com\nTo: b@example.com\nSubject: Latin-1\n"
                   "Content-Type: text/plain; charset=iso-8859-1\n"
                   "Content-Transfer-Encoding: 8bit\n\n"
                   "Cr\xEF\xBF\xBDme br\xEF\xBF\xBDl\xEF\xBF\xBD" "e \xEF\xBF\xBD 5\xEF\xBF\xBD\n"},
    {.fixture = "undeclared_8bit.eml",
     .text_body = "Price: \xE2\x82\xAC 5 \xE2\x80\x9Cquoted\xE2\x80\x9D\n",
     .raw_source = "From: a@example.com\nTo: b@example.com\nSubject: Undeclared\n\nPrice: "
                   "\xEF\xBF\xBD 5 \xEF\xBF\xBDquoted\xEF\xBF\xBD\n"},
    // A spelling of UTF-8 that iconv knows goes through it, and it lets code points past U+10FFFF
    // through.
    {.fixture = "utf8_alias_beyond_unicode.eml",
     .text_body = "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end\n",
     .raw_source = "From: a@example.com\nTo: b@example.com\nSubject: Alias\n"
                   "Content-Type: text/plain; charset=\"utf 8\"\n\n"
                   "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end\n"},
    {.fixture = "no_links.eml",
     .text_body = "Nothing to see at example.com or ftp://example.com\n",
     .links = std::vector<std::string>{}},
    {.fixture = "no_from.eml",
     .from_address = "envelope@sender.test",
     .from_name = "",
     .subject = "(no subject)",
     .headers = R"({"To":["b@example.com"],"Subject":[""]})"},
    {.fixture = "related_inline_image.eml",
     .html_body = "<p><img src=\"cid:logo@example.com\"></p>",
     .text_body = "\n",
     .attachments = std::vector<ExpectedAttachment>{{"attachment", "image/gif", "GIF89a"}},
     .content_ids = std::vector<std::string>{"logo@example.com"}},
    {.fixture = "no_header_block.eml",
     .from_address = "envelope@sender.test",
     .to = R"(["first@envelope.test","second@envelope.test"])",
     .subject = "(no subject)",
     .text_body = "just some text\nwithout any header\n",
     .headers = "{}"},
    {.fixture = "links.eml",
     .links = std::vector<std::string>{"https://example.com/shared.", "http://example.com/spaced",
                                       "https://example.com/text-only", "https://example.com/paren",
                                       "https://example.com/angle"}},
};

TEST_F(EmailProcessorTest, FixturesGiveTheirFields) {
    for (const FixtureCase& c : fixture_cases) {
        SCOPED_TRACE(c.fixture);
        smtp::RawSmtpMessage message = fixture_message(c.fixture);
        auto processed = EmailProcessor::process(*db_, message);
        ASSERT_TRUE(processed) << processed.error();
        db::Email email = stored(*processed);

        EXPECT_EQ(email.inbox_id, processed->inbox_id);
        // The bytes as received come back whole; the text column is their UTF-8 reading.
        EXPECT_EQ(db_->get_email_raw(processed->email_id).value(), message.data);
        // latin1_body.eml shows the split: the text body is decoded with the declared charset (C3
        // A8), while the raw text column has each byte that is not valid UTF-8 replaced with
        // U+FFFD (EF BF BD).
        EXPECT_EQ(email.raw_source, c.raw_source.value_or(message.data));
        // This is the length of the bytes received, not of the text column, which can be longer
        // after replacement.
        EXPECT_EQ(email.size_bytes, static_cast<std::int64_t>(message.data.size()));
        // Prints the field name beside any mismatch; an empty expectation skips the field.
        auto check = [](const char* field, const std::optional<std::string>& want,
                        const std::string& got) {
            if (want) {
                EXPECT_EQ(got, *want) << field;
            }
        };
        check("message_id", c.message_id, email.message_id);
        check("from_address", c.from_address, email.from_address);
        check("from_name", c.from_name, email.from_name);
        check("to_addresses", c.to, email.to_addresses);
        check("cc_addresses", c.cc, email.cc_addresses);
        check("bcc_addresses", c.bcc, email.bcc_addresses);
        check("subject", c.subject, email.subject);
        check("html_body", c.html_body, email.html_body);
        check("text_body", c.text_body, email.text_body);
        if (c.headers) {
            // Both sides are parsed, so member order and line breaks in the literals do not
            // matter. The order of values inside each field does matter: received_twice.eml keeps
            // its two Received lines top to bottom. Names keep their case as written, which is why
            // lowercase_names.eml has X-Custom and x-custom as separate members.
            EXPECT_EQ(nlohmann::json::parse(email.headers_json), nlohmann::json::parse(*c.headers))
                << email.headers_json;
        }

        // Rows must come back in the order the parts appear in the message, and has_attachments
        // must agree with whether any are expected.
        if (c.attachments) {
            auto listed = db_->list_attachments(processed->email_id);
            ASSERT_TRUE(listed);
            EXPECT_EQ(email.has_attachments, !c.attachments->empty());
            ASSERT_EQ(listed->size(), c.attachments->size());
            for (std::size_t i = 0; i < listed->size(); ++i) {
                const auto& row = (*listed)[i];
                const auto& want = (*c.attachments)[i];
                // attachments.eml traces the name choice: the Content-Disposition filename beats
                // the Content-Type name (report.pdf, not ignored.pdf), the name parameter is used
                // when there is no filename, and a part with neither is called attachment. A part
                // with no Content-Type is listed as application/octet-stream.
                EXPECT_EQ(row.filename, want.filename);
                EXPECT_EQ(row.content_type, want.content_type);
                // Sizes are of decoded content: the pdf part is base64 in the message, but its row
                // holds the 8 bytes of %PDF-1.4.
                EXPECT_EQ(row.size_bytes, static_cast<std::int64_t>(want.content.size()));
                auto content = db_->get_attachment_content(row.id);
                ASSERT_TRUE(content && *content);
                // Text attachments are stored as UTF-8: notes.txt, declared iso-8859-1, comes back
                // as caf followed by C3 A9.
                EXPECT_EQ(**content, want.content);
            }
        }

        // Only parts with a Content-ID are listed, in message order. attachments.eml expects none,
        // and related_inline_image.eml expects one, whose image is also counted as an attachment
        // named attachment.
        if (c.content_ids) {
            std::vector<std::string> ids;
            const auto parts = db_->list_inline_parts(processed->email_id).value();
            for (const auto& part : parts)
                ids.push_back(part.content_id);
            EXPECT_EQ(ids, *c.content_ids);
        }

        if (c.links) {
            auto checks = db_->get_link_checks(processed->email_id);
            ASSERT_TRUE(checks);
            std::vector<std::string> urls;
            for (const auto& check : *checks) {
                urls.push_back(check.url);
                // Every link row starts as pending.
                EXPECT_EQ(check.status, "pending");
            }
            // The expected order is the order in which links are found. no_links.eml shows that a
            // bare domain and an ftp URL are not links, and text_only.eml shows that a trailing
            // full stop stays part of the URL.
            EXPECT_EQ(urls, *c.links);
        }
    }
}

// Both bounds are read in whole seconds around the call, so a received_at in Unix seconds taken
// during processing must fall between them. A new message also starts unread.
TEST_F(EmailProcessorTest, ReceivedAtIsTheTimeOfProcessing) {
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto processed = EmailProcessor::process(*db_, fixture_message("alternative.eml"));
    ASSERT_TRUE(processed);
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    db::Email email = stored(*processed);
    EXPECT_GE(email.received_at, before);
    EXPECT_LE(email.received_at, after);
    EXPECT_FALSE(email.read);
}

// The origin's six fields go into a JSON object in a fixed order. Empty strings become null while
// port stays a number, and a value-initialised origin is stored as plain null.
TEST_F(EmailProcessorTest, KeepsHowTheMessageCame) {
    struct Case {
        const char* what;
        smtp::SmtpOrigin origin;
        std::string stored; // the smtp object as stored
    };
    const Case cases[] = {
        {"over TLS with AUTH",
         {"127.0.0.1", "app.local", 1587, "TLSv1.3 TLS_AES_256_GCM_SHA384", "PLAIN", "deploy"},
         R"({"client":"127.0.0.1","helo":"app.local","port":1587,)"
         R"("tls":"TLSv1.3 TLS_AES_256_GCM_SHA384","auth_mechanism":"PLAIN","auth_user":"deploy"})"},
        {"in clear without HELO or AUTH",
         {"::1", "", 1025, "", "", ""},
         R"({"client":"::1","helo":null,"port":1025,"tls":null,"auth_mechanism":null,)"
         R"("auth_user":null})"},
        {"made in-process, through no session", {}, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = fixture_message("alternative.eml");
        message.origin = c.origin;
        auto processed = EmailProcessor::process(*db_, message);
        ASSERT_TRUE(processed);
        // dump_json output is compared as text, so the member order in the expected strings is
        // part of the check.
        EXPECT_EQ(util::dump_json(db_->get_smtp_session(processed->email_id).value()), c.stored);
    }
}

// The candidates are the To header addresses in order, and the first that matches any inbox
// pattern picks that inbox, however old the other inboxes are. Cc is never a candidate, and the
// envelope is used only when there is no To header at all. A To holding just an empty group still
// counts as present, so that message goes to the default inbox.
TEST_F(EmailProcessorTest, RoutesByTheFirstMatchingToAddress) {
    auto default_inbox = db_->get_or_create_default_inbox();
    ASSERT_TRUE(default_inbox);
    auto orders = db_->create_inbox("Orders", "*@orders.test");
    auto support = db_->create_inbox("Support", "help@support.test");
    ASSERT_TRUE(orders && support);

    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> envelope;
        std::string inbox_id;
    };
    const Case cases[] = {
        {"only the second To address matches",
         "To: nobody@other.test, shop@orders.test\r\nSubject: x\r\n\r\nBody\r\n", envelope_to,
         orders->id},
        {"no To address matches",
         "To: nobody@other.test\r\nSubject: x\r\n\r\nBody\r\n",
         {"help@support.test"},
         default_inbox->id},
        {"a matching Cc does not route",
         "To: nobody@other.test\r\nCc: help@support.test\r\n\r\nBody\r\n", envelope_to,
         default_inbox->id},
        {"the first matching candidate outranks an older inbox",
         "To: help@support.test, a@orders.test\r\n\r\nBody\r\n", envelope_to, support->id},
        {"without To the envelope decides",
         "Subject: x\r\n\r\nBody\r\n",
         {"x@none.test", "HELP@support.test"},
         support->id},
        {"a To header without addresses never falls back to the envelope",
         "To: undisclosed-recipients:;\r\n\r\nBody\r\n",
         {"help@support.test"},
         default_inbox->id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto processed = EmailProcessor::process(*db_, {envelope_from, c.envelope, c.data});
        ASSERT_TRUE(processed) << processed.error();
        EXPECT_EQ(processed->inbox_id, c.inbox_id);
        EXPECT_EQ(stored(*processed).inbox_id, c.inbox_id);
    }
}

// With every inbox deleted, processing must create one named Default, put the message there and
// report that inbox's id.
TEST_F(EmailProcessorTest, CreatesTheDefaultInboxWhenNoneIsLeft) {
    auto inboxes = db_->list_inboxes();
    ASSERT_TRUE(inboxes);
    for (const auto& inbox : *inboxes)
        ASSERT_TRUE(db_->delete_inbox(inbox.id));

    auto processed = EmailProcessor::process(*db_, fixture_message("alternative.eml"));
    ASSERT_TRUE(processed) << processed.error();
    auto after = db_->list_inboxes();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].name, "Default");
    EXPECT_EQ((*after)[0].id, processed->inbox_id);
    EXPECT_EQ((*after)[0].email_count, 1);
}

// Each case gets its own database file, so the table drop or trigger of one case cannot reach the
// next. The error must equal the prefix plus the SQLite message exactly, and no row may be left in
// any of the three tables.
TEST_F(EmailProcessorTest, FailuresStoreNothing) {
    struct Case {
        const char* name;
        const char* sql; // run on a second connection before processing
        std::string data;
        std::string error_prefix;
        std::string error_detail;
    };
    const Case cases[] = {
        {"no bytes at all", "", "", "Failed to parse email", ""},
        {"the default inbox cannot be read", "DROP TABLE inbox", "Subject: x\r\n\r\nBody\r\n",
         "Failed to get/create inbox: ", "no such table: inbox"},
        {"the message row is refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON email BEGIN SELECT RAISE(FAIL, 'refused'); END",
         testing::read_file(testing::fixture("email/attachments.eml")),
         "DB insert error: ", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto opened = db::Database::open(dir / "quillmere.db");
        ASSERT_TRUE(opened);
        RawSqlite raw(dir / "quillmere.db");
        // An empty sql string means the database is left as opened.
        if (*c.sql)
            raw.exec(c.sql);

        // Empty bytes fail before any storage is tried, with no detail after the prefix.
        auto processed = EmailProcessor::process(**opened, raw_message(c.data));
        ASSERT_FALSE(processed);
        EXPECT_EQ(processed.error(), c.error_prefix + c.error_detail);
        // Rows are counted through the raw connection, which sees only what was committed.
        EXPECT_EQ(raw.count_rows("email"), 0);
        EXPECT_EQ(raw.count_rows("attachment"), 0);
        EXPECT_EQ(raw.count_rows("link_check"), 0);
    }
}

// The zip trigger fires on the third of five attachments, and the link trigger fires only once a
// link is being stored, so a failure that kept earlier rows would show here. Each case must leave
// the email, attachment and link_check tables empty. The closing successful run shows the data
// itself is accepted: 5 attachments and 1 link.
TEST_F(EmailProcessorTest, AFailureWhileStoringKeepsNothingOfTheMessage) {
    std::string data = testing::read_file(testing::fixture("email/attachments.eml"));
    // A link in the text body, so that the link rows are attempted.
    data.replace(data.find("See attached."), 13, "See https://example.com/x");
    struct Case {
        const char* refusal;
        const char* error;
    };
    const Case cases[] = {
        {"CREATE TRIGGER refuse BEFORE INSERT ON attachment WHEN NEW.content_type = "
         "'application/zip' BEGIN SELECT RAISE(FAIL, 'no zip'); END",
         "DB insert error: no zip"},
        {"CREATE TRIGGER refuse BEFORE INSERT ON link_check BEGIN SELECT RAISE(FAIL, "
         "'no links'); END",
         "DB insert error: no links"},
    };
    // One raw connection serves all cases, on the file db_ uses, so triggers made here act on
    // db_'s inserts.
    RawSqlite raw(db_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        raw.exec(c.refusal);
        auto processed = EmailProcessor::process(*db_, raw_message(data));
        ASSERT_FALSE(processed);
        EXPECT_EQ(processed.error(), c.error);
        for (const char* table : {"email", "attachment", "link_check"})
            EXPECT_EQ(raw.count_rows(table), 0) << table;
        EXPECT_EQ(db_->total_email_count().value(), 0);
        // Dropping the trigger before the next case leaves only the next refusal active; the final
        // run needs none.
        raw.exec("DROP TRIGGER refuse");
    }
    auto processed = EmailProcessor::process(*db_, raw_message(data));
    ASSERT_TRUE(processed) << processed.error();
    EXPECT_EQ(raw.count_rows("attachment"), 5);
    EXPECT_EQ(raw.count_rows("link_check"), 1);
}

TEST_F(EmailProcessorTest, ConcurrentCallsAllStore) {
    // The pipeline runs on a runtime thread while tests and tools may process on others; the
    // one-time library set-up must hold under that.
    constexpr int threads = 4;
    constexpr int per_thread = 10;
    std::string data = testing::read_file(testing::fixture("email/attachments.eml"));
    std::vector<std::thread> workers;
    // Atomic because all four workers may increment it at once.
    std::atomic<int> failures = 0;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                if (!EmailProcessor::process(*db_, raw_message(data)))
                    ++failures;
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    RawSqlite raw(db_path());
    // 4 threads times 10 calls gives 40 emails, and each stores the 5 attachments of
    // attachments.eml, 200 rows in all.
    EXPECT_EQ(raw.count_rows("email"), threads * per_thread);
    EXPECT_EQ(raw.count_rows("attachment"), threads * per_thread * 5);
}

} // namespace
} // namespace quillmere::email
