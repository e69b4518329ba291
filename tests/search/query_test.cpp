// The search syntax: what each query parses to, where a malformed one is reported, and that the
// compiled filter selects the right messages of a real store with the user's text only ever bound.
#include "search/query.hpp"

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere::search {
namespace {

// One line per term, so that a whole parse reads as one string in the table.
std::string render(const Query& query) {
    // A plain query is one substring test over the whole text, so it alone is shown.
    if (query.plain)
        return "plain[" + *query.plain + "]";
    std::string out;
    for (const Term& term : query.terms) {
        if (!out.empty())
            out += ' ';
        if (term.negated)
            out += '-';
        if (const auto* text = std::get_if<Text>(&term.test)) {
            // Indexed by the Field enum's numeric value, so this order must follow the enum's
            // order. The same holds for the flag names below.
            static constexpr const char* fields[] = {"any", "from", "to", "subject"};
            out += std::string(fields[static_cast<int>(text->field)]) + "[" + text->value + "]";
        } else if (const auto* flag = std::get_if<Flag>(&term.test)) {
            static constexpr const char* flags[] = {"read", "unread", "attachment", "link", "tls"};
            out += std::string("flag[") + flags[static_cast<int>(flag->which)] + "]";
        } else if (const auto* inbox = std::get_if<InboxName>(&term.test)) {
            out += "inbox[" + inbox->name + "]";
        } else if (const auto* auth = std::get_if<AuthUser>(&term.test)) {
            out += "auth[" + auth->name + "]";
        } else if (const auto* time = std::get_if<Time>(&term.test)) {
            // Relative ages print with "ago" and their length in seconds. Absolute times print the
            // bare epoch value.
            out += std::string(time->after ? "after" : "before") + (time->relative ? "[ago " : "[") +
                   std::to_string(time->value) + "]";
        }
    }
    return out;
}

TEST(Search, ParsesTheSyntax) {
    struct Case {
        const char* query;
        const char* parsed;
    };
    // Ages turn into seconds: 10m is 600, 2h is 7200, 3d is 259200 and 1w is 604800. A time of day
    // adds to the date's midnight: 13:30Z is 48600 more than 1714521600. An offset is subtracted:
    // 13:30:15+02:00 is 11:30:15Z, so 1714521600 plus 41415 gives 1714563015. A word containing a
    // quote that doesn't start it is not a phrase.
    const Case cases[] = {
        // Without syntax the whole text is one test, spaces and wildcards included.
        {"hello world", "plain[hello world]"},
        {"50%_off", "plain[50%_off]"},
        {"re: meeting", "plain[re: meeting]"},
        {"a - b", "plain[a - b]"},
        {"", ""},
        {"   ", ""},
        // With syntax, words are separate tests.
        {"hello world is:unread", "any[hello] any[world] flag[unread]"},
        {"\"hello world\"", "any[hello world]"},
        {"to:new@user.test subject:Confirm", "to[new@user.test] subject[Confirm]"},
        {"subject:\"Confirm your\" FROM:Shop", "subject[Confirm your] from[Shop]"},
        {"is:read is:UNREAD has:attachment has:links", "flag[read] flag[unread] flag[attachment] flag[link]"},
        {"-is:read -from:noreply -\"un subscribe\" -spam", "-flag[read] -from[noreply] -any[un subscribe] -any[spam]"},
        {"inbox:Sign-ups", "inbox[Sign-ups]"},
        {"inbox:\"Team A\"", "inbox[Team A]"},
        {"is:TLS AUTH:deploy -auth:\"ci bot\"", "flag[tls] auth[deploy] -auth[ci bot]"},
        // An unknown operator is an ordinary word, so URLs and times of day still search.
        {"http://x.test/a -foo:bar", "any[http://x.test/a] -any[foo:bar]"},
        {"after:10m before:2h", "after[ago 600] before[ago 7200]"},
        {"after:90s before:3d after:1w", "after[ago 90] before[ago 259200] after[ago 604800]"},
        {"after:2024-05-01", "after[1714521600]"},
        {"after:2024-05-01T13:30Z", "after[1714570200]"},
        {"before:2024-05-01T13:30:15+02:00", "before[1714563015]"},
        {"after:2000-02-29 before:1700000000", "after[951782400] before[1700000000]"},
        {"5\"-screen is:read", "any[5\"-screen] flag[read]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto parsed = parse(c.query);
        // The message runs only when the assertion fails, so error() is read only then.
        ASSERT_TRUE(parsed) << describe(parsed.error());
        EXPECT_EQ(render(*parsed), c.parsed);
    }
}

TEST(Search, ReportsWhereAQueryIsMalformed) {
    struct Case {
        const char* query;
        const char* error;
    };
    // Columns count from 1. In subject:"Confirm the quote is column 9, and from: reports column 6,
    // one past the end. In "to: someone" column 4 is the space, so a value must follow the colon
    // directly.
    const Case cases[] = {
        {"subject:\"Confirm", "column 9: this quote is never closed"},
        {"a \"b", "column 3: this quote is never closed"},
        {"is:maybe", "column 4: is: takes read, unread or tls, not \"maybe\""},
        {"x has:pdf", "column 7: has: takes attachment or link, not \"pdf\""},
        {"from:", "column 6: from: needs a value"},
        {"to: someone", "column 4: to: needs a value"},
        {"after:yesterday", "column 7: after: takes a date such as 2024-05-01, 2024-05-01T13:30Z "
                            "or an age such as 10m, 2h, 3d; not \"yesterday\""},
        {"before:2024-13-01", "column 8: before: takes a date such as 2024-05-01, "
                              "2024-05-01T13:30Z or an age such as 10m, 2h, 3d; not \"2024-13-01\""},
        {"after:10y", "column 7: after: takes a date such as 2024-05-01, 2024-05-01T13:30Z or an "
                      "age such as 10m, 2h, 3d; not \"10y\""},
        {"\"\"", "column 1: an empty phrase matches nothing useful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto parsed = parse(c.query);
        // This message is built only when parse wrongly succeeds, so the dereference then holds a
        // value and shows what was parsed.
        ASSERT_FALSE(parsed) << render(*parsed);
        EXPECT_EQ(describe(parsed.error()), c.error);
    }
}

// A small store whose messages each differ in the property one operator tests.
class SearchStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Database::open(dir_ / "q.db");
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
        auto inbox = db_->create_inbox("Default", "");
        auto signups = db_->create_inbox("Sign-ups", "*@user.test");
        ASSERT_TRUE(inbox && signups);
        // welcome goes to the Sign-ups inbox with Shop as the sender's name. It arrives 30 seconds
        // before now_.
        add("welcome", *signups, "Welcome aboard", "shop@site.test", "Shop", R"(["new@user.test"])",
            R"(["new@user.test"])", "Confirm at http://x.test/c", now_ - 30);
        add("invoice", inbox->id, "Your invoice 50% off_sale", "billing@site.test", "Billing",
            R"(["old@user.test"])", R"(["old@user.test"])", "Paid in full", now_ - 3 * 3600, true);
        // bcc has an empty To header and only an envelope recipient, so to: finding it shows
        // envelope recipients are searched too. It is five days old.
        add("bcc", inbox->id, "Weekly digest", "news@site.test", "", "[]",
            R"(["hidden@copy.test"])", "Nothing new", now_ - 5 * 86400);
        // These three calls give invoice an attachment, give welcome a link and mark invoice read.
        // The has: and is: cases below depend on this setup.
        ASSERT_TRUE(db_->insert_attachment(ids_["invoice"], "a.pdf", "application/pdf", "%PDF"));
        ASSERT_TRUE(db_->insert_link_checks(ids_["welcome"], {"http://x.test/c"}));
        ASSERT_TRUE(db_->mark_email_read(ids_["invoice"]));
        // How each came: the welcome over TLS as "Deploy", the invoice in clear as "billing",
        // the digest before sessions were kept.
        set_session("welcome", R"({"client":"127.0.0.1","helo":"app","port":1587,)"
                               R"("tls":"TLSv1.3 TLS_AES_256_GCM_SHA384",)"
                               R"("auth_mechanism":"PLAIN","auth_user":"Deploy"})");
        set_session("invoice", R"({"client":"127.0.0.1","helo":"app","port":1025,"tls":null,)"
                               R"("auth_mechanism":"LOGIN","auth_user":"billing"})");
    }

    // The smtp_session column is written straight into the store file through RawSqlite, outside
    // db::Database. The id and JSON go into the SQL text, so they must hold no single quote.
    void set_session(const std::string& name, const std::string& json) {
        testing::RawSqlite(dir_ / "q.db")
            .exec("UPDATE email SET smtp_session = '" + json + "' WHERE id = '" + ids_[name] + "'");
    }

    // Forwards to the id form with the inbox's id, leaving attachments false.
    void add(const std::string& name, const db::Inbox& inbox, std::string subject, std::string from,
             std::string from_name, std::string to, std::string envelope, std::string body,
             std::int64_t at) {
        add(name, inbox.id, std::move(subject), std::move(from), std::move(from_name),
            std::move(to), std::move(envelope), std::move(body), at);
    }
    void add(const std::string& name, const std::string& inbox_id, std::string subject,
             std::string from, std::string from_name, std::string to, std::string envelope,
             std::string body, std::int64_t at, bool attachments = false) {
        db::NewEmail e;
        e.inbox_id = inbox_id;
        e.subject = std::move(subject);
        e.from_address = std::move(from);
        e.from_name = std::move(from_name);
        e.to_addresses = std::move(to);
        e.envelope_to = std::move(envelope);
        e.text_body = std::move(body);
        e.raw_source = "x";
        e.received_at = at;
        e.has_attachments = attachments;
        // The id returned is kept under the test's own name so that matching can turn result rows
        // back into names.
        auto id = db_->insert_email(e);
        ASSERT_TRUE(id) << id.error().message;
        ids_[name] = *id;
    }

    // The names of the matching messages, newest first, joined by spaces.
    std::string matching(std::string_view text, std::optional<Since> since = {}) {
        auto parsed = parse(text);
        if (!parsed)
            return "parse error: " + describe(parsed.error());
        // Relative ages resolve against the fixed now_, not the real clock. This keeps "after:1h"
        // stable across runs.
        const db::Filter filter = compile(*parsed, now_, since);
        auto rows = db_->find_emails(filter, -1, 0);
        if (!rows)
            return "store error: " + rows.error().message;
        auto count = db_->count_emails(filter);
        std::string out;
        for (const auto& row : *rows)
            for (const auto& [name, id] : ids_)
                if (id == row.id)
                    out += (out.empty() ? "" : " ") + name;
        // find_emails and count_emails get the same filter. A different total, or a failed count,
        // is flagged in the string so any case catches it.
        if (!count || *count != static_cast<std::int64_t>(rows->size()))
            out += " (count disagrees)";
        return out;
    }

    testing::TempDir dir_;
    std::shared_ptr<db::Database> db_;
    std::map<std::string, std::string> ids_;
    // A fixed clock. Arrival times are set relative to it: welcome at 30 s ago, invoice at 3 h
    // ago, bcc at 5 d ago.
    const std::int64_t now_ = 1'800'000'000;
};

TEST_F(SearchStore, EachOperatorSelectsItsMessages) {
    struct Case {
        const char* query;
        const char* found;
    };
    // after:1h keeps only welcome at 30 s. "before:1h after:1d" keeps invoice at 3 h, and
    // before:2d keeps bcc at 5 d. auth: matches the whole name regardless of case, so "deploy"
    // finds Deploy but "bill" finds nothing. Messages with no session count as not TLS.
    const Case cases[] = {
        {"", "welcome invoice bcc"},
        {"WELCOME", "welcome"},
        // The plain meaning: LIKE's wildcards act, the text is one substring.
        {"50%off", "invoice"},
        {"in full", "invoice"},
        // With syntax, % and _ are themselves and words are separate.
        {"\"50%off\"", ""},
        {"\"50% off_sale\" is:read", "invoice"},
        {"full paid is:read", "invoice"},
        {"from:shop", "welcome"},
        {"from:Billing", "invoice"},
        {"to:new@user.test", "welcome"},
        {"to:hidden@copy.test", "bcc"},
        {"subject:invoice", "invoice"},
        {"subject:paid", ""},
        {"is:read", "invoice"},
        {"is:unread", "welcome bcc"},
        {"has:attachment", "invoice"},
        {"has:link", "welcome"},
        {"-has:link -has:attachment", "bcc"},
        {"inbox:sign-ups", "welcome"},
        {"-inbox:Sign-ups", "invoice bcc"},
        {"after:1h", "welcome"},
        {"before:1h after:1d", "invoice"},
        {"before:2d", "bcc"},
        {"-\"new\"", "welcome invoice"},
        {"is:tls", "welcome"},
        {"-is:tls", "invoice bcc"},
        {"auth:deploy", "welcome"},
        {"auth:billing is:unread", ""},
        {"auth:bill", ""},
        {"-auth:billing", "welcome bcc"},
        // The user's text stays data, whatever it holds.
        {"subject:\"x' OR 1=1 --\"", ""},
        {"from:\"%\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matching(c.query), c.found);
    }
}

TEST_F(SearchStore, SinceKeepsOnlyLaterArrivals) {
    // Since given an id keeps only messages that came after that one. welcome is newest, so
    // nothing follows it.
    EXPECT_EQ(matching("", Since{ids_["bcc"]}), "welcome invoice");
    EXPECT_EQ(matching("", Since{ids_["welcome"]}), "");
    // Since given a time: bcc is older than 3 h and invoice is read, leaving welcome.
    EXPECT_EQ(matching("is:unread", Since{now_ - 3 * 3600}), "welcome");
}

// Query text is only ever matched as text: quotes and SQL in it find the message that holds them
// and harm nothing, and LIKE's wildcards in it are plain characters.
TEST_F(SearchStore, QueryTextIsMatchedAsTextNeverAsSql) {
    // The subject holds quotes and an SQL statement. It arrives 60 s before now_, between welcome
    // and invoice.
    add("sql", db_->list_inboxes().value().front().id, "Re: '; DROP TABLE email; --",
        "evil@site.test", "Evil", "[]", "[]", "body", now_ - 60);
    struct Case {
        const char* query;
        const char* found;
    };
    const Case cases[] = {
        {"subject:\"'; DROP TABLE email; --\"", "sql"},
        {"subject:\"'; DROP TABLE email; --\" from:evil", "sql"},
        {"-subject:\"' OR '1'='1\" is:read", "invoice"},
        {"subject:_eekly", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matching(c.query), c.found);
    }
    // All three unread rows must still be there in arrival order: welcome at 30 s, sql at 60 s and
    // bcc at 5 d.
    EXPECT_EQ(matching("is:unread"), "welcome sql bcc") << "the store lost rows";
}

} // namespace
} // namespace quillmere::search
