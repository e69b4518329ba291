// Spam scoring: hands a message's raw text to SpamAssassin's client spamc and reads the score
// from its report.
#pragma once

#include "db/database.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// What one spamc run may cost.
struct Bounds {
    // A spamc still running after this is killed and its check fails.
    std::chrono::milliseconds timeout{30000};
    // Standard output past this many bytes fails the check and kills spamc; a report is a few KB.
    std::size_t max_output = 1024 * 1024;
};

// Runs `spamc -R` with the raw text on its standard input and waits for it, within `bounds`.
// Blocks: call it from a thread of its own, never from the asynchronous runtime.
SpamCheckResult check(std::string_view raw_text, const Bounds& bounds = {});

// A small fixed set of threads on which spam checks run one per thread, fed from a bounded list.
class CheckPool {
public:
    struct Options {
        std::size_t threads = 2;
        // Checks past this many waiting are not run: their messages stay unscored.
        std::size_t max_waiting = 1024;
        Bounds bounds;
    };

    explicit CheckPool(Options options);
    CheckPool() : CheckPool(Options{}) {}
    // stop().
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Queues a check that stores a successful result on the message. False, with a warning
    // logged, when the list is full or the pool has stopped.
    bool submit(std::shared_ptr<db::Database> db, std::string email_id, std::string raw_text);

    // Drops the waiting checks, kills the spamc processes still running, and returns once every
    // thread of the pool has ended. Later submissions are refused.
    void stop();

private:
    struct Job {
        std::shared_ptr<db::Database> db;
        std::string email_id;
        std::string raw_text;
    };
    void work();

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    bool stopping_ = false;
    // A pipe whose read end becomes readable at stop(), which every running exchange watches.
    int stop_read_ = -1;
    int stop_write_ = -1;
    std::vector<std::thread> threads_;
};

// The number before the "/" of the first line that has one there (e.g. "5.2/5.0"), or 0.
double parse_score(std::string_view report);

} // namespace quillmere::spam
