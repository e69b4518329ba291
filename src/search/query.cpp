// Parsing the search syntax and compiling it into a store filter.
#include "search/query.hpp"

#include "util/ascii.hpp"

#include <charconv>

namespace quillmere::search {
namespace {

// The same four bytes count as blank in parse's final test, so a query of only these characters
// yields neither terms nor plain text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accepts only a whole run of decimal digits: from_chars must consume every byte, so "12x" fails
// and a '+' sign is not taken. A leading '-' parses but the sign check refuses it, and a value
// past int64 fails with an error code.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and the leap day
    // falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
    // 4*146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so era is always the 400-year cycle that
    // holds y.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Exactly `width` digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t width) {
    // A group running past the end fails instead of reading part of it. Callers rely on this: once
    // a group succeeds, the bytes up to its end exist and may be indexed.
    if (at + width > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// YYYY-MM-DD, optionally followed by THH:MM or THH:MM:SS and Z or ±HH:MM; without a zone, UTC.
std::optional<std::int64_t> iso_time(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    // The separator bytes are read only after all three digit groups have succeeded, which proves
    // the text has at least ten bytes.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31)
        return std::nullopt;
    // Whole days become seconds here; the time of day and the zone offset adjust this total below.
    std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400;
    std::size_t at = 10;
    // A 'T' must be followed by at least HH:MM. Any other byte after the date is left for the
    // final length check, which rejects it.
    if (at < text.size() && (text[at] == 'T' || text[at] == 't')) {
        const auto hour = digits(text, at + 1, 2);
        const auto minute = digits(text, at + 4, 2);
        // Reading the minute proves the text reaches at+6, so text[at+3] is in range.
        if (!hour || !minute || text[at + 3] != ':' || *hour > 23 || *minute > 59)
            return std::nullopt;
        seconds += *hour * 3600 + *minute * 60;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            const auto second = digits(text, at + 1, 2);
            // The limit is 60, not 59, so a leap second such as 23:59:60 is accepted.
            if (!second || *second > 60)
                return std::nullopt;
            seconds += *second;
            at += 3;
        }
        if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const auto zone_hour = digits(text, at + 1, 2);
            const auto zone_minute = digits(text, at + 4, 2);
            if (!zone_hour || !zone_minute || text[at + 3] != ':' || *zone_hour > 23 ||
                *zone_minute > 59)
                return std::nullopt;
            const std::int64_t offset = *zone_hour * 3600 + *zone_minute * 60;
            // Local time minus the offset is UTC, so 13:30+02:00 yields 11:30 UTC and 13:30-02:00
            // yields 15:30.
            seconds += text[at] == '+' ? -offset : offset;
            at += 6;
        }
    }
    // Trailing text rejects the whole value. A zone after a bare date, as in "2024-05-01Z", also
    // fails, because zones are read only after a time.
    if (at != text.size())
        return std::nullopt;
    return seconds;
}

// "90s", "10m", "2h", "3d", "1w": an age in seconds.
std::optional<std::int64_t> age(std::string_view text) {
    // At least one digit and the unit letter.
    if (text.size() < 2)
        return std::nullopt;
    const auto count = whole_number(text.substr(0, text.size() - 1));
    // The cap applies to the count before any multiplying, so even weeks stay far inside int64, at
    // about 1.9e15 seconds. Example: "2h" gives count 2, and the 'h' case returns 7200.
    if (!count || *count > 100L * 365 * 86400)
        return std::nullopt;
    // The unit letter ignores ASCII case, so "3D" equals "3d"; any other letter fails.
    switch (util::ascii_lower(text.back())) {
    case 's':
        return *count;
    case 'm':
        return *count * 60;
    case 'h':
        return *count * 3600;
    case 'd':
        return *count * 86400;
    case 'w':
        return *count * 7 * 86400;
    default:
        return std::nullopt;
    }
}

enum class Operator { from, to, subject, is, has, inbox, after, before, auth };

// Names ignore ASCII case, so "FROM:" works. An unknown prefix such as "http" gives nothing, and
// its word becomes free text without counting as syntax.
std::optional<Operator> operator_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Operator> names[] = {
        {"from", Operator::from},   {"to", Operator::to},       {"subject", Operator::subject},
        {"is", Operator::is},       {"has", Operator::has},     {"inbox", Operator::inbox},
        {"after", Operator::after}, {"before", Operator::before}, {"auth", Operator::auth},
    };
    for (const auto& [known, op] : names)
        if (util::equals_ignoring_case(name, known))
            return op;
    return std::nullopt;
}

std::expected<Term, ParseError> operator_term(Operator op, std::string_view name,
                                              std::string value, std::size_t value_at) {
    // Every error from here points at the value's offset, not at the start of the term.
    auto fail = [&](std::string message) {
        return std::unexpected(ParseError{value_at, std::move(message)});
    };
    Term term;
    switch (op) {
    case Operator::from:
        term.test = Text{Text::Field::from, std::move(value)};
        break;
    case Operator::to:
        term.test = Text{Text::Field::to, std::move(value)};
        break;
    case Operator::subject:
        term.test = Text{Text::Field::subject, std::move(value)};
        break;
    case Operator::is: {
        // A lowered copy is matched, while the message quotes the value as it was typed.
        const std::string word = util::ascii_lower(value);
        if (word == "read")
            term.test = Flag{Flag::Which::read};
        else if (word == "unread")
            term.test = Flag{Flag::Which::unread};
        else if (word == "tls")
            term.test = Flag{Flag::Which::tls};
        else
            return fail("is: takes read, unread or tls, not \"" + value + "\"");
        break;
    }
    case Operator::has: {
        const std::string word = util::ascii_lower(value);
        if (word == "attachment" || word == "attachments")
            term.test = Flag{Flag::Which::attachment};
        else if (word == "link" || word == "links")
            term.test = Flag{Flag::Which::link};
        else
            return fail("has: takes attachment or link, not \"" + value + "\"");
        break;
    }
    case Operator::inbox:
        term.test = InboxName{std::move(value)};
        break;
    case Operator::auth:
        term.test = AuthUser{std::move(value)};
        break;
    case Operator::after:
    case Operator::before: {
        const bool after = op == Operator::after;
        // The order decides: an age comes first, so "10m" is an age; then bare digits such as
        // "1714521600" are Unix seconds; only then the ISO form, e.g. "2024-05-01", which both
        // earlier readings reject.
        if (auto seconds = age(value))
            term.test = Time{after, true, *seconds};
        else if (auto unix = whole_number(value))
            term.test = Time{after, false, *unix};
        else if (auto moment = iso_time(value))
            term.test = Time{after, false, *moment};
        else
            return fail(std::string(name) + " takes a date such as 2024-05-01, " +
                        "2024-05-01T13:30Z or an age such as 10m, 2h, 3d; not \"" + value + "\"");
        break;
    }
    }
    return term;
}

} // namespace

// Scans the text once, left to right, making one term per token. A leading '-' negates, a leading
// quote starts a phrase, "name:value" with a known name makes an operator term, and anything else
// is a free word. The first error ends the parse and reports its byte offset.
std::expected<Query, ParseError> parse(std::string_view text) {
    Query query;
    bool uses_syntax = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool negated = false;
        // A lone "-" (or "-" before a space) is a word, not a negation of nothing.
        if (text[i] == '-' && i + 1 < text.size() && !is_space(text[i + 1])) {
            negated = true;
            ++i;
        }
        // Reads a quoted value starting at the quote; the closing quote must come.
        auto quoted = [&](std::size_t quote) -> std::expected<std::string, ParseError> {
            // No escapes are read: the first later quote closes the value, so a phrase cannot
            // contain a quote. On success i moves past the closing quote.
            const auto close = text.find('"', quote + 1);
            if (close == std::string_view::npos)
                return std::unexpected(ParseError{quote, "this quote is never closed"});
            i = close + 1;
            return std::string(text.substr(quote + 1, close - quote - 1));
        };

        Term term;
        term.negated = negated;
        term.position = start;
        if (text[i] == '"') {
            auto phrase = quoted(i);
            if (!phrase)
                return std::unexpected(phrase.error());
            uses_syntax = true;
            // The empty phrase "" is refused here, with the phrase's start as the offset.
            if (phrase->empty())
                return std::unexpected(ParseError{start, "an empty phrase matches nothing useful"});
            term.test = Text{Text::Field::any, std::move(*phrase)};
            query.terms.push_back(std::move(term));
            continue;
        }
        std::size_t end = i;
        // This first scan stops at a quote, so in from:"Ann Lee" the word is just "from:" and the
        // quoted value can be read separately.
        while (end < text.size() && !is_space(text[end]) && text[end] != '"')
            ++end;
        const std::string_view word = text.substr(i, end - i);
        const auto colon = word.find(':');
        const auto op = colon == std::string_view::npos ? std::nullopt
                                                        : operator_named(word.substr(0, colon));
        if (op) {
            uses_syntax = true;
            const std::string_view name = word.substr(0, colon + 1);
            std::string value(word.substr(colon + 1));
            // The offset just past the colon; for a quoted value this is the opening quote.
            std::size_t value_at = i + colon + 1;
            i = end;
            // A quote is read only when nothing follows the colon. In from:ann"x" the value stays
            // "ann", and the quote begins the next term as a phrase.
            if (value.empty() && i < text.size() && text[i] == '"') {
                auto inside = quoted(i);
                if (!inside)
                    return std::unexpected(inside.error());
                value = std::move(*inside);
            }
            if (value.empty())
                return std::unexpected(ParseError{value_at, std::string(name) + " needs a value"});
            auto made = operator_term(*op, name, std::move(value), value_at);
            if (!made)
                return std::unexpected(made.error());
            made->negated = negated;
            made->position = start;
            query.terms.push_back(std::move(*made));
            continue;
        }
        // A quote inside a word is part of the word, as in 5"-screen.
        while (end < text.size() && !is_space(text[end]))
            ++end;
        term.test = Text{Text::Field::any, std::string(text.substr(i, end - i))};
        i = end;
        // A free word alone is not syntax, but a negated one is: "cat dog" stays plain, while "cat
        // -dog" becomes two terms.
        uses_syntax = uses_syntax || negated;
        query.terms.push_back(std::move(term));
    }
    // Example: "50% off" has no syntax, so the whole text, spaces included, becomes one plain test
    // in which % is a wildcard.
    if (!uses_syntax) {
        query.terms.clear();
        // Blank text is no test at all rather than a search for spaces.
        if (text.find_first_not_of(" \t\r\n") != std::string_view::npos)
            query.plain = std::string(text);
    }
    return query;
}

std::string describe(const ParseError& error) {
    // Offsets are 0-based, so position 7 reads "column 8".
    return "column " + std::to_string(error.position + 1) + ": " + error.message;
}

namespace {

// A LIKE pattern that finds `value` as it is: its own % and _ are literal.
std::string literal_pattern(std::string_view value) {
    // "50%_off" becomes "%50\%\_off%". Each wildcard and each backslash is escaped, and the outer
    // % signs let the value match anywhere.
    std::string out = "%";
    for (char c : value) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Builds the WHERE text and its bound values side by side. The values are positional, so every
// call that writes a placeholder must add its value straight away, in the same order.
class Builder {
public:
    // Each column gets its own placeholder, all bound to the same pattern: the any field pushes
    // the pattern four times, with the column tests joined by OR inside one pair of parentheses.
    void text(const std::vector<std::string_view>& columns, std::string pattern, bool escaped) {
        sql_ += '(';
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (k)
                sql_ += " OR ";
            sql_.append(columns[k]).append(" LIKE ?");
            if (escaped)
                sql_ += " ESCAPE '\\'";
            filter_.values.emplace_back(pattern);
        }
        sql_ += ')';
    }

    // Narrows by the trigram index. Only ever for a term that must hold: the index finds a
    // superset of a LIKE test's rows, so its complement is not that of the test. The index keeps
    // no columns (detail=none), so a field's test takes candidates from all four.
    void candidates(std::string_view like_text) {
        const std::string trigrams = db::trigram_query(like_text);
        // When there are no trigrams, no narrowing is added and the LIKE test alone decides.
        if (trigrams.empty())
            return;
        sql_ += " AND rowid IN (SELECT rowid FROM email_search WHERE email_search MATCH ?)";
        filter_.values.emplace_back(trigrams);
    }

    void raw(std::string_view sql) { sql_ += sql; }
    void value(std::int64_t v) { filter_.values.emplace_back(v); }
    void value(std::string v) { filter_.values.emplace_back(std::move(v)); }

    // Called before each condition, so conditions are joined by AND and the first gets no
    // separator.
    void next() {
        if (!sql_.empty())
            sql_ += " AND ";
    }

    // Moves both buffers out, so each Builder yields only one usable filter.
    db::Filter take() {
        filter_.where = std::move(sql_);
        return std::move(filter_);
    }

private:
    std::string sql_;
    db::Filter filter_;
};

// Each term sits in its own parentheses, so a leading NOT covers the whole test, including the OR
// over columns and any AND added by candidates. For example, -subject:x gives NOT ((subject LIKE ?
// ESCAPE '\')).
void compile_term(Builder& out, const Term& term, std::int64_t now) {
    if (term.negated)
        out.raw("NOT ");
    out.raw("(");
    if (const auto* text = std::get_if<Text>(&term.test)) {
        const std::string pattern = literal_pattern(text->value);
        switch (text->field) {
        case Text::Field::any:
            out.text({"subject", "from_address", "from_name", "text_body"}, pattern, true);
            if (!term.negated)
                out.candidates(text->value);
            break;
        case Text::Field::from:
            out.text({"from_address", "from_name"}, pattern, true);
            if (!term.negated)
                out.candidates(text->value);
            break;
        case Text::Field::subject:
            out.text({"subject"}, pattern, true);
            if (!term.negated)
                out.candidates(text->value);
            break;
        case Text::Field::to:
            // The recipients have no index: this test reads each row it is asked about.
            out.text({"to_addresses", "cc_addresses", "envelope_to"}, pattern, true);
            break;
        }
    } else if (const auto* flag = std::get_if<Flag>(&term.test)) {
        switch (flag->which) {
        case Flag::Which::read:
            // Any nonzero value counts as read; only 0 counts as unread.
            out.raw("read <> 0");
            break;
        case Flag::Which::unread:
            out.raw("read = 0");
            break;
        case Flag::Which::attachment:
            out.raw("has_attachments <> 0");
            break;
        case Flag::Which::link:
            out.raw("EXISTS (SELECT 1 FROM link_check WHERE link_check.email_id = email.id)");
            break;
        case Flag::Which::tls:
            // Messages stored before sessions were kept have none, and came in clear then.
            out.raw("json_extract(smtp_session, '$.tls') IS NOT NULL");
            break;
        }
    } else if (const auto* inbox = std::get_if<InboxName>(&term.test)) {
        // By name, ASCII case ignored, or by id, which scripts may have at hand.
        out.raw("inbox_id IN (SELECT id FROM inbox WHERE name = ? COLLATE NOCASE OR id = ?)");
        // The same text is bound twice, once for each placeholder, so one value can match either a
        // name or an id.
        out.value(inbox->name);
        out.value(inbox->name);
    } else if (const auto* auth = std::get_if<AuthUser>(&term.test)) {
        out.raw("IFNULL(json_extract(smtp_session, '$.auth_user'), '') = ? COLLATE NOCASE");
        out.value(auth->name);
    } else if (const auto* time = std::get_if<Time>(&term.test)) {
        out.raw(time->after ? "received_at >= ?" : "received_at < ?");
        // An age counts back from now. With after:2h and now 10000 the bound value is 2800, so
        // messages received at second 2800 or later match.
        out.value(time->relative ? now - time->value : time->value);
    }
    out.raw(")");
}

} // namespace

// Conditions are written in a fixed order: the plain text first, then each term, then the since
// bound. A query with neither, and no since, leaves the where text empty.
db::Filter compile(const Query& query, std::int64_t now, const std::optional<Since>& since) {
    Builder out;
    if (query.plain) {
        // The search box's meaning since the first release: one substring, % and _ as wildcards.
        out.next();
        // No escaping and no ESCAPE clause, so % and _ in the text stay wildcards.
        out.text({"subject", "from_address", "from_name", "text_body"}, "%" + *query.plain + "%",
                 false);
        // A plain test is never negated, so it may always narrow by the index.
        out.candidates(*query.plain);
    }
    for (const Term& term : query.terms) {
        out.next();
        compile_term(out, term, now);
    }
    if (since) {
        out.next();
        if (const auto* unix = std::get_if<std::int64_t>(&since->after)) {
            out.raw("received_at >= ?");
            out.value(*unix);
        } else {
            // Later than the given message in the order of arrival, which breaks ties of the
            // same second by insertion.
            out.raw("(received_at, rowid) > (SELECT received_at, rowid FROM email WHERE id = ?)");
            // The else branch holds the variant's only other alternative, the message id.
            out.value(std::get<std::string>(since->after));
        }
    }
    return out.take();
}

} // namespace quillmere::search
