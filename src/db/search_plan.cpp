// Searching messages: the trigram query by which the index narrows a LIKE search, and the plans
// that choose between testing rows newest first and reading the index's candidates.
#include "db/database.hpp"

#include "db/statement.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::db {
namespace {

// The number of characters in valid UTF-8 text without NUL; nothing for anything else.
std::optional<std::size_t> utf8_characters(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead == 0 ? 0 : lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2
                                             : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
        i += length;
    }
    return characters;
}

// The index query that finds every row a LIKE '%query%' test can match: every trigram of each
// run of the query between LIKE's wildcards must occur in the row, ASCII case aside (the index
// folds more than ASCII, so it finds a superset). Empty when no run is 3 characters long. Each
// trigram is quoted as an FTS5 string, so nothing in the query is index syntax.
std::string trigram_index_query(std::string_view query) {
    // Enough to make a query selective; more only costs doclist reads.
    constexpr std::size_t max_trigrams = 24;
    std::vector<std::string> trigrams;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i < query.size() && query[i] != '%' && query[i] != '_')
            continue;
        const std::string_view run = query.substr(start, i - start);
        start = i + 1;
        // The index and LIKE may read a NUL or broken UTF-8 differently; such runs are left to
        // LIKE alone.
        const auto characters = utf8_characters(run);
        if (!characters || *characters < 3)
            continue;
        std::vector<std::size_t> starts; // byte offset of each character, and the end
        for (std::size_t k = 0; k < run.size(); ++k)
            if ((static_cast<unsigned char>(run[k]) & 0xC0) != 0x80)
                starts.push_back(k);
        starts.push_back(run.size());
        for (std::size_t c = 0; c + 3 < starts.size(); ++c) {
            std::string trigram(run.substr(starts[c], starts[c + 3] - starts[c]));
            if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end())
                trigrams.push_back(std::move(trigram));
        }
    }
    if (trigrams.size() > max_trigrams) {
        // Spread over the whole query, so that a rare part of it still narrows the search.
        std::vector<std::string> spread;
        for (std::size_t k = 0; k < max_trigrams; ++k)
            spread.push_back(trigrams[k * trigrams.size() / max_trigrams]);
        trigrams = std::move(spread);
    }
    std::string out;
    for (const auto& trigram : trigrams) {
        if (!out.empty())
            out += " AND ";
        out += '"';
        for (char c : trigram) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

// The meaning is the LIKE test; the index only narrows which rows are tested. Every plan takes
// the LIKE pattern as ?1 and the inbox as ?2, and one that reads the index its query as ?3.
#define QM_SEARCH_COLUMNS                                                                          \
    "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "                   \
    "has_attachments, size_bytes FROM email "
#define QM_MATCHES                                                                                 \
    "(subject LIKE ?1 OR from_address LIKE ?1 OR from_name LIKE ?1 OR text_body LIKE ?1)"
#define QM_CANDIDATES "rowid IN (SELECT rowid FROM email_search WHERE email_search MATCH ?3)"

// One way of running a search: its statement over the whole store and within one inbox.
struct Plan {
    const char* all_sql;
    const char* inbox_sql;
    // Whether the statement reads the index's candidates, and so takes the index query.
    bool reads_index;

    const char* sql(const std::optional<std::string>& inbox_id) const {
        return inbox_id ? inbox_sql : all_sql;
    }
};

// Newest first, testing LIKE row by row: for a query the index cannot narrow (no run of
// three characters; such short terms match early) and for one it finds in many rows, where a
// hundred matches come soon.
constexpr Plan scan_plan{
    QM_SEARCH_COLUMNS "WHERE " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100",
    QM_SEARCH_COLUMNS
    "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_MATCHES QM_NEWEST_FIRST
    " LIMIT 100",
    false};

// Few candidates: read just those and sort them.
constexpr Plan few_plan{QM_SEARCH_COLUMNS "NOT INDEXED WHERE " QM_CANDIDATES
                                          " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100",
                        QM_SEARCH_COLUMNS "NOT INDEXED WHERE " QM_CANDIDATES
                                          " AND inbox_id = ?2 AND " QM_MATCHES QM_NEWEST_FIRST
                                          " LIMIT 100",
                        true};

// Many candidates: first the newest 300 rows (and any as new as the 300th) with LIKE alone,
// which is enough when matches are as dense as the candidates suggest: a hundred found there
// are the first hundred. Walking newest first, this stops at the hundredth match.
#define QM_PROBE_FROM(index, where)                                                                \
    "received_at >= COALESCE((SELECT received_at FROM email INDEXED BY " index " " where           \
    QM_NEWEST_FIRST " LIMIT 1 OFFSET 299), -9223372036854775807)"
constexpr Plan probe_plan{
    QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_PROBE_FROM(
        "idx_email_received", "") " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100",
    QM_SEARCH_COLUMNS "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_PROBE_FROM(
        "idx_email_inbox_received", "WHERE inbox_id = ?2") " AND " QM_MATCHES QM_NEWEST_FIRST
                                                           " LIMIT 100",
    false};
#undef QM_PROBE_FROM

// Else walk newest first, testing membership from the index entry alone before reading a
// row, so that matches far down the store cost no reads of the rows above them.
constexpr Plan many_plan{
    QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_CANDIDATES
                      " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100",
    QM_SEARCH_COLUMNS "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_CANDIDATES
                      " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100",
    true};

#undef QM_SEARCH_COLUMNS
#undef QM_MATCHES
#undef QM_CANDIDATES

// Reading a candidate costs about what walking 25 index entries does; at 100,000 messages
// (bench/storage_bench) 2000 candidates take as long as walking the whole index.
constexpr std::int64_t few_candidates = 2000;

// How many rows the index names for `index_query`, counted no further than one past
// few_candidates.
Result<std::int64_t> count_candidates(Database::Impl& impl, const std::string& index_query) {
    static constexpr const char* count_sql =
        "SELECT COUNT(*) FROM (SELECT 1 FROM email_search WHERE email_search MATCH ?1 LIMIT 2001)";
    Statement count(impl, count_sql);
    count.bind(1, std::string_view(index_query));
    return count.count();
}

// The LIKE pattern that finds `query` anywhere in a column.
std::string like_anywhere(std::string_view query) {
    std::string pattern;
    pattern.reserve(query.size() + 2);
    pattern.append("%").append(query).append("%");
    return pattern;
}

// Runs one plan with this search's values: at most a hundred messages, newest first.
Result<std::vector<EmailSummary>> run_plan(Database::Impl& impl, const Plan& plan,
                                           const std::string& pattern,
                                           const std::optional<std::string>& inbox_id,
                                           const std::string& index_query) {
    Statement stmt(impl, plan.sql(inbox_id));
    stmt.bind(1, std::string_view(pattern));
    if (inbox_id)
        stmt.bind(2, std::string_view(*inbox_id));
    if (plan.reads_index)
        stmt.bind(3, std::string_view(index_query));
    return stmt.collect<EmailSummary>(read_summary);
}

} // namespace

Result<std::vector<EmailSummary>>
Database::search_emails(std::string_view query, const std::optional<std::string>& inbox_id) {
    const std::string pattern = like_anywhere(query);
    const std::string index_query = trigram_index_query(query);
    auto run = [&](const Plan& plan) {
        return run_plan(*impl_, plan, pattern, inbox_id, index_query);
    };

    // One lock for the count and the search, so both see the same rows.
    std::lock_guard lock(impl_->mutex);
    if (index_query.empty())
        return run(scan_plan);
    auto candidates = count_candidates(*impl_, index_query);
    if (!candidates)
        return std::unexpected(candidates.error());
    if (*candidates <= few_candidates)
        return run(few_plan);
    auto found = run(probe_plan);
    if (!found || found->size() == 100)
        return found;
    return run(many_plan);
}

std::string trigram_query(std::string_view like_text) { return trigram_index_query(like_text); }

} // namespace quillmere::db
