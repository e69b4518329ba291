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

} // namespace

Result<std::vector<EmailSummary>>
Database::search_emails(std::string_view query, const std::optional<std::string>& inbox_id) {
    // The meaning is the LIKE test; the index only narrows which rows are tested.
#define QM_SEARCH_COLUMNS                                                                          \
    "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "                   \
    "has_attachments, size_bytes FROM email "
#define QM_MATCHES                                                                                 \
    "(subject LIKE ?1 OR from_address LIKE ?1 OR from_name LIKE ?1 OR text_body LIKE ?1)"
#define QM_CANDIDATES "rowid IN (SELECT rowid FROM email_search WHERE email_search MATCH ?3)"
    // Newest first, testing LIKE row by row: for a query the index cannot narrow (no run of
    // three characters; such short terms match early) and for one it finds in many rows, where a
    // hundred matches come soon.
    static constexpr const char* scan_all_sql =
        QM_SEARCH_COLUMNS "WHERE " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* scan_inbox_sql = QM_SEARCH_COLUMNS
        "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_MATCHES QM_NEWEST_FIRST
        " LIMIT 100";
    // Few candidates: read just those and sort them.
    static constexpr const char* few_all_sql = QM_SEARCH_COLUMNS
        "NOT INDEXED WHERE " QM_CANDIDATES " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* few_inbox_sql =
        QM_SEARCH_COLUMNS "NOT INDEXED WHERE " QM_CANDIDATES " AND inbox_id = ?2 AND " QM_MATCHES
                          QM_NEWEST_FIRST " LIMIT 100";
    // Many candidates: first the newest 300 rows (and any as new as the 300th) with LIKE alone,
    // which is enough when matches are as dense as the candidates suggest: a hundred found there
    // are the first hundred. Walking newest first, this stops at the hundredth match.
#define QM_PROBE_FROM(index, where)                                                                \
    "received_at >= COALESCE((SELECT received_at FROM email INDEXED BY " index " " where           \
    QM_NEWEST_FIRST " LIMIT 1 OFFSET 299), -9223372036854775807)"
    static constexpr const char* probe_all_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_PROBE_FROM(
            "idx_email_received", "") " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* probe_inbox_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND "
        QM_PROBE_FROM("idx_email_inbox_received", "WHERE inbox_id = ?2") " AND " QM_MATCHES
        QM_NEWEST_FIRST " LIMIT 100";
#undef QM_PROBE_FROM
    // Else walk newest first, testing membership from the index entry alone before reading a
    // row, so that matches far down the store cost no reads of the rows above them.
    static constexpr const char* many_all_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_CANDIDATES
                          " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* many_inbox_sql = QM_SEARCH_COLUMNS
        "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_CANDIDATES
        " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* count_sql =
        "SELECT COUNT(*) FROM (SELECT 1 FROM email_search WHERE email_search MATCH ?1 LIMIT 2001)";
#undef QM_SEARCH_COLUMNS
#undef QM_MATCHES
#undef QM_CANDIDATES
    // Reading a candidate costs about what walking 25 index entries does; at 100,000 messages
    // (bench/storage_bench) 2000 candidates take as long as walking the whole index.
    constexpr std::int64_t few_candidates = 2000;

    std::string pattern;
    pattern.reserve(query.size() + 2);
    pattern.append("%").append(query).append("%");
    const std::string index_query = trigram_index_query(query);

    // One lock for the count and the search, so both see the same rows.
    std::lock_guard lock(impl_->mutex);
    const char* sql = inbox_id ? scan_inbox_sql : scan_all_sql;
    if (!index_query.empty()) {
        Statement count(*impl_, count_sql);
        count.bind(1, std::string_view(index_query));
        auto candidates = count.count();
        if (!candidates)
            return std::unexpected(candidates.error());
        if (*candidates <= few_candidates) {
            sql = inbox_id ? few_inbox_sql : few_all_sql;
        } else {
            Statement probe(*impl_, inbox_id ? probe_inbox_sql : probe_all_sql);
            probe.bind(1, std::string_view(pattern));
            if (inbox_id)
                probe.bind(2, std::string_view(*inbox_id));
            auto found = probe.collect<EmailSummary>(read_summary);
            if (!found || found->size() == 100)
                return found;
            sql = inbox_id ? many_inbox_sql : many_all_sql;
        }
    }
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(pattern));
    if (inbox_id)
        stmt.bind(2, std::string_view(*inbox_id));
    if (sql != scan_all_sql && sql != scan_inbox_sql)
        stmt.bind(3, std::string_view(index_query));
    return stmt.collect<EmailSummary>(read_summary);
}

std::string trigram_query(std::string_view like_text) { return trigram_index_query(like_text); }

} // namespace quillmere::db
