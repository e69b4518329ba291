// Spam scoring through spamc: whether it is there, one bounded run of `spamc -R`, and the pool of
// threads the checks run on.
#include "spam/spam_check.hpp"

#include "spam/child_process.hpp"
#include "spam/report.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::spam {
namespace {

// The report whenever the `spamc --version` probe fails, whatever the cause: not installed, a
// non-zero exit, a timeout or a stop.
constexpr const char* not_available = "SpamAssassin (spamc) not installed or not running";

using detail::ChildResult;
using detail::RunBounds;
using detail::run_child;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// The deadline starts when this is called, so the probe and the `-R` run each get the whole
// timeout: with the default 30000 ms, after a 2 s probe `-R` still gets its full 30 s.
RunBounds bounds_from_now(const Bounds& bounds, int stop_fd) {
    return {std::chrono::steady_clock::now() + bounds.timeout, bounds.max_output, stop_fd};
}

// A failed start, death by a signal and a non-zero exit all count as absent; the stop descriptor
// lets stop() cut the probe short too.
bool available(const Bounds& bounds, int stop_fd) {
    auto ran = run_child({"spamc", "--version"}, "", bounds_from_now(bounds, stop_fd));
    return ran && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
}

// Only the errors of the bounds get a message naming the bound; the timeout is rounded up to whole
// seconds, so 1500 ms reads as 2 s.
std::string bounded_error_text(int error, const Bounds& bounds) {
    switch (error) {
    case ETIMEDOUT:
        return fmt::format("spamc did not finish within {} s and was killed",
                           std::chrono::ceil<std::chrono::seconds>(bounds.timeout).count());
    case EFBIG:
        return fmt::format("spamc wrote more than {} bytes and was killed", bounds.max_output);
    case ECANCELED:
        return "spamc was stopped at shutdown";
    default:
        return os_error_text(error);
    }
}

// The probe runs before every check, so spamc appearing or going away while the program runs shows
// at the next check.
SpamCheckResult bounded_check(std::string_view raw_text, const Bounds& bounds, int stop_fd) {
    if (!available(bounds, stop_fd))
        return {false, 0, not_available};
    log::spam().info("Running SpamAssassin check");
    // The exit status is not looked at: spamc exits non-zero for spam and for some failures, and
    // whatever it printed is the report either way.
    auto ran = run_child({"spamc", "-R"}, raw_text, bounds_from_now(bounds, stop_fd));
    if (!ran) {
        const std::string text = bounded_error_text(ran.error(), bounds);
        log::spam().warn("SpamAssassin error: {}", text);
        return {false, 0, "Error running spamc: " + text};
    }
    // Sanitized before parsing, so trim in parse_score decodes only valid UTF-8, and the stored
    // report is the text the score came from.
    std::string report = util::sanitize_utf8(ran->out);
    const double score = parse_score(report);
    return {true, score, std::move(report)};
}

} // namespace

bool is_available() {
    return available(Bounds{}, -1);
}

SpamCheckResult check(std::string_view raw_text, const Bounds& bounds) {
    return bounded_check(raw_text, bounds, -1);
}

// O_CLOEXEC keeps both ends out of the spamc processes. If pipe2 fails both stay -1 and stop()
// writes nothing, so the threads learn of a stop only through stopping_.
CheckPool::CheckPool(Options options) : options_(std::move(options)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        stop_read_ = fds[0];
        stop_write_ = fds[1];
    }
    // A thread count of 0 still starts one thread.
    const std::size_t count = std::max<std::size_t>(options_.threads, 1);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            // work() starts at once on this object; threads_ is the last member, so everything it
            // uses is already constructed.
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            // Fewer threads only means slower scoring; none means none.
            log::spam().warn("SpamAssassin error: {}", e.what());
            break;
        }
    }
    // With no thread, submissions are refused rather than queued for nobody.
    if (threads_.empty())
        stopping_ = true;
}

CheckPool::~CheckPool() {
    stop();
    if (stop_read_ >= 0)
        ::close(stop_read_);
    if (stop_write_ >= 0)
        ::close(stop_write_);
}

bool CheckPool::submit(std::shared_ptr<db::Database> db, std::string email_id,
                       std::string raw_text) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        log::spam().warn("SpamAssassin check of {} skipped: the checks have stopped", email_id);
        return false;
    }
    // Only queued jobs count, not running ones; a max_waiting of 0 refuses every check.
    if (waiting_.size() >= options_.max_waiting) {
        lock.unlock();
        log::spam().warn("SpamAssassin check of {} skipped: {} checks are waiting", email_id,
                         options_.max_waiting);
        return false;
    }
    waiting_.push_back(Job{std::move(db), std::move(email_id), std::move(raw_text)});
    lock.unlock();
    wake_.notify_one();
    return true;
}

// The flag is set and the list cleared under the lock the threads test it under, so no dropped job
// starts; notify_all wakes idle threads, the byte makes stop_read_ readable for runs in progress,
// and the joins wait for both.
void CheckPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    if (stop_write_ >= 0) {
        const char byte = 0;
        (void)::write(stop_write_, &byte, 1);
    }
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
}

void CheckPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_)
                return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Nothing may escape a pool thread: it would end the program.
        try {
            const auto result = bounded_check(job.raw_text, options_.bounds, stop_read_);
            // A failed check leaves the message unscored; bounded_check logged the reason, except
            // when spamc is absent.
            if (!result.success)
                continue;
            (void)job.db->set_spam_result(job.email_id, result.score, result.report);
            log::lib().info("Spam score for {}: {}", job.email_id, result.score);
        } catch (const std::exception& e) {
            log::spam().warn("SpamAssassin error: {}", e.what());
        }
    }
}

} // namespace quillmere::spam
