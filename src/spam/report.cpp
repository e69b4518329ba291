// Spam scoring through spamc: the child process with its three pipes, the report's decoding and
// the score line.
#include "spam/spam_check.hpp"

#include "util/ascii.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::spam {
namespace {

constexpr const char* not_available = "SpamAssassin (spamc) not installed or not running";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec, so that a child started at the same moment by another thread does not inherit
// our ends and keep spamc's standard input open.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_)
            ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// Writing to a child that has stopped reading raises SIGPIPE, whose default action ends the whole
// program. For the duration of one exchange the calling thread blocks it and swallows the one such
// a write raised; the write itself then fails with EPIPE. The process's own handling is untouched.
class SigpipeBlock {
public:
    SigpipeBlock() {
        ::sigemptyset(&set_);
        ::sigaddset(&set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        sigset_t pending;
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        sigset_t pending;
        ::sigpending(&pending);
        if (!was_pending_ && ::sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{};
            ::sigtimedwait(&set_, nullptr, &no_wait);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t set_;
    sigset_t previous_;
    bool was_pending_ = false;
};

struct ChildResult {
    int status = 0;
    std::string out;
    std::string err;
};

// What one run may take, and the descriptor that, once readable, calls it off.
struct RunBounds {
    std::chrono::steady_clock::time_point deadline;
    std::size_t max_output;
    int stop_fd = -1;
};

// Feeds `input` to the child while draining its standard output and error, all at once: spamc
// may answer before it has read everything, and a child blocked on a full output pipe would never
// read the rest of its input. Returns 0; ETIMEDOUT past the deadline, EFBIG past the output cap,
// ECANCELED once the stop descriptor is readable (the child is then still running); or the errno
// of a failed poll. Closes all three ends.
int exchange(Fd& in, Fd& out, Fd& err, std::string_view input, const RunBounds& bounds,
             ChildResult& result) {
    SigpipeBlock sigpipe;
    set_nonblocking(in);
    set_nonblocking(out);
    set_nonblocking(err);
    std::size_t written = 0;
    if (input.empty())
        in.reset();
    std::vector<char> buffer(64 * 1024);
    auto give_up = [&](int error) {
        in.reset();
        out.reset();
        err.reset();
        return error;
    };

    while (in || out || err) {
        pollfd fds[4];
        Fd* owners[3];
        nfds_t count = 0;
        for (Fd* fd : {&in, &out, &err}) {
            if (!*fd)
                continue;
            fds[count] = {fd->get(), static_cast<short>(fd == &in ? POLLOUT : POLLIN), 0};
            owners[count++] = fd;
        }
        const nfds_t watched = count;
        if (bounds.stop_fd >= 0)
            fds[count++] = {bounds.stop_fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            bounds.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return give_up(ETIMEDOUT);
        const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        const int ready = ::poll(fds, count, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return give_up(errno);
        }
        if (watched < count && fds[watched].revents != 0)
            return give_up(ECANCELED);
        for (nfds_t i = 0; i < watched; ++i) {
            if (fds[i].revents == 0)
                continue;
            Fd& fd = *owners[i];
            if (&fd == &in) {
                const std::size_t chunk = std::min(input.size() - written, buffer.size());
                const ssize_t n = ::write(fd.get(), input.data() + written, chunk);
                if (n >= 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size())
                        fd.reset();
                } else if (errno != EAGAIN && errno != EINTR) {
                    fd.reset(); // the child stopped reading; what it answers still counts
                }
                continue;
            }
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                // Standard error is drained and dropped; only the report is kept, and only so much.
                if (&fd == &out) {
                    if (result.out.size() + static_cast<std::size_t>(n) > bounds.max_output)
                        return give_up(EFBIG);
                    result.out.append(buffer.data(), static_cast<std::size_t>(n));
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        }
    }
    return 0;
}

// Waits for the child's exit status. A child that closed its streams but goes on running is
// killed at the deadline (ETIMEDOUT) or at stop (ECANCELED), like one that overran while talking.
std::expected<int, int> reap(pid_t pid, const RunBounds& bounds, bool killed) {
    int overran = 0;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) {
            if (overran != 0)
                return std::unexpected(overran);
            return status;
        }
        if (done < 0 && errno != EINTR)
            return std::unexpected(errno);
        if (done != 0 || killed)
            continue;
        pollfd stop{bounds.stop_fd, POLLIN, 0};
        if (bounds.stop_fd >= 0 && ::poll(&stop, 1, 0) > 0)
            overran = ECANCELED;
        else if (std::chrono::steady_clock::now() >= bounds.deadline)
            overran = ETIMEDOUT;
        if (overran != 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        // Usually the child exits within a moment of closing its output.
        pollfd wait{bounds.stop_fd, POLLIN, 0};
        ::poll(&wait, bounds.stop_fd >= 0 ? 1 : 0, 10);
    }
}

// Starts `args[0]` from PATH without a shell, with all three standard streams on pipes, and waits
// for it within `bounds`; a child that overruns them is killed. The error is an errno value.
std::expected<ChildResult, int> run_child(const std::vector<std::string>& args,
                                          std::string_view input, const RunBounds& bounds) {
    auto in = make_pipe();
    if (!in)
        return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out)
        return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err)
        return std::unexpected(err.error());

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return std::unexpected(ENOMEM);
    ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
    // Nothing else of ours reaches the child, whatever a library opened without close-on-exec: a
    // spamc left running (say, while spamd is down) would otherwise hold the SMTP and HTTP
    // listeners after we are gone, so that the next start could not bind them.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    // The child starts with no blocked signals and SIGPIPE at its default, whatever this thread
    // and process do with them.
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (spawned != 0)
        return std::unexpected(spawned);
    in->read.reset();
    out->write.reset();
    err->write.reset();

    ChildResult result;
    const int io_error = exchange(in->write, out->read, err->read, input, bounds, result);
    // A child that overran its bounds is not waited for any longer. Always reaped, so that no
    // zombie is left behind.
    if (io_error != 0)
        ::kill(pid, SIGKILL);
    auto status = reap(pid, bounds, io_error != 0);
    if (!status)
        return std::unexpected(status.error());
    if (io_error != 0)
        return std::unexpected(io_error);
    result.status = *status;
    return result;
}

// Invalid sequences become U+FFFD, one for each maximal ill-formed subpart.
std::string to_utf8_lossy(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            need = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3;
            high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < in.size()) {
            const auto next = static_cast<unsigned char>(in[j]);
            if (next < (got == 0 ? low : 0x80) || next > (got == 0 ? high : 0xBF))
                break;
            ++got;
            ++j;
        }
        if (got == need)
            out.append(in.substr(i, need + 1));
        else
            out += replacement;
        i = j;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - at);
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {c, length};
}

// Unicode white space off both ends.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = decode_at(text, 0);
        if (!is_white_space(c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto [c, length] = decode_at(text, start);
        if (!is_white_space(c))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

using util::equals_ignoring_case;

// A decimal number with optional sign, fraction and exponent, or inf, infinity and nan in any
// case; nothing else (no white space, hexadecimal or digit grouping), whatever the locale.
std::optional<double> parse_number(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(rest, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i]))
        ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < rest.size() && is_digit(rest[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (i != rest.size())
        return std::nullopt;

    // The syntax is checked; the C locale keeps "." the decimal point. Out-of-range values come
    // out as infinity or zero.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(rest);
    double value = 0;
    if (c_locale != locale_t{})
        value = ::strtod_l(copy.c_str(), nullptr, c_locale);
    else
        std::from_chars(copy.data(), copy.data() + copy.size(), value);
    return negative ? -value : value;
}

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

RunBounds bounds_from_now(const Bounds& bounds, int stop_fd) {
    return {std::chrono::steady_clock::now() + bounds.timeout, bounds.max_output, stop_fd};
}

bool available(const Bounds& bounds, int stop_fd) {
    auto ran = run_child({"spamc", "--version"}, "", bounds_from_now(bounds, stop_fd));
    return ran && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
}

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
    std::string report = to_utf8_lossy(ran->out);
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

CheckPool::CheckPool(Options options) : options_(std::move(options)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        stop_read_ = fds[0];
        stop_write_ = fds[1];
    }
    const std::size_t count = std::max<std::size_t>(options_.threads, 1);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            // Fewer threads only means slower scoring; none means none.
            log::spam().warn("SpamAssassin error: {}", e.what());
            break;
        }
    }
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
            if (!result.success)
                continue;
            (void)job.db->set_spam_result(job.email_id, result.score, result.report);
            log::lib().info("Spam score for {}: {}", job.email_id, result.score);
        } catch (const std::exception& e) {
            log::spam().warn("SpamAssassin error: {}", e.what());
        }
    }
}

double parse_score(std::string_view report) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = report.find('\n', start);
        std::string_view line = report.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (const auto slash = line.find('/'); slash != std::string_view::npos) {
            if (const auto number = parse_number(trim(line.substr(0, slash))))
                return *number;
        }
        if (end == std::string_view::npos)
            return 0;
        start = end + 1;
    }
}

} // namespace quillmere::spam
