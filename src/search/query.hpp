// The search syntax shared by the page's search box and the HTTP API: parsing a query into a
// small tree of terms, and compiling that tree into a store filter of placeholders and values.
#pragma once

#include "db/database.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::search {

// A substring test, ASCII case ignored. `field` says which columns it looks at.
struct Text {
    enum class Field { any, from, to, subject };
    Field field = Field::any;
    std::string value;
};

struct Flag {
    enum class Which { read, unread, attachment, link, tls };
    Which which;
};

struct InboxName {
    std::string name;
};

// auth:USER: messages whose sender authenticated as USER (ASCII case ignored, the whole name).
struct AuthUser {
    std::string name;
};

// after: / before:, either a moment (Unix seconds) or an age (seconds before the time of
// compiling, from forms such as "10m").
struct Time {
    bool after = true;
    bool relative = false;
    std::int64_t value = 0;
};

struct Term {
    bool negated = false;
    std::variant<Text, Flag, InboxName, Time, AuthUser> test;
    // Byte offset of the term in the query text, for messages.
    std::size_t position = 0;
};

// Every term must hold. A query that uses none of the syntax (no operator, quote or leading "-")
// is `plain`: its whole text is one substring test with LIKE's own wildcards, as the search box
// always meant it, and `terms` is empty.
struct Query {
    std::vector<Term> terms;
    std::optional<std::string> plain;
};

struct ParseError {
    std::size_t position = 0; // byte offset into the query
    std::string message;
};

std::expected<Query, ParseError> parse(std::string_view text);

// "column 8: ..." as the API reports it (1-based, like an editor's column).
std::string describe(const ParseError& error);

// Which messages a wait may answer with: those after a moment, or after a given message.
struct Since {
    std::variant<std::int64_t /* Unix seconds */, std::string /* message id */> after;
};

// The filter for db's find/count/delete operations. Values only travel as bound parameters.
db::Filter compile(const Query& query, std::int64_t now, const std::optional<Since>& since = {});

} // namespace quillmere::search
