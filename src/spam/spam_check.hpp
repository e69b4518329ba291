// Spam scoring: hands a message's raw text to SpamAssassin's client spamc and reads the score
// from its report.
#pragma once

#include "db/database.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace quillmere::spam {

struct SpamCheckResult {
    // spamc -R ran and its output was collected (whatever its exit status).
    bool success = false;
    // From the report; 0 when it holds none, and on failure.
    double score = 0;
    // On success spamc's standard output as UTF-8 (invalid bytes replaced by U+FFFD); on failure
    // the reason.
    std::string report;
};

// Whether `spamc --version`, found on PATH, starts and exits with status 0.
bool is_available();

// Runs `spamc -R` with the raw text on its standard input and waits for it. Blocks: call it from
// a thread of its own, never from the asynchronous runtime.
SpamCheckResult check(std::string_view raw_text);

// Checks on a new detached thread and stores a successful result on the message.
void start_check(std::shared_ptr<db::Database> db, std::string email_id, std::string raw_text);

// The number before the "/" of the first line that has one there (e.g. "5.2/5.0"), or 0.
double parse_score(std::string_view report);

} // namespace quillmere::spam
