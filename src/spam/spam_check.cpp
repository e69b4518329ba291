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

#include <algorithm>
#include <cerrno>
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

// Feeds `input` to the child while draining its standard output and error, all at once: spamc
// may answer before it has read everything, and a child blocked on a full output pipe would never
// read the rest of its input. Returns 0, or the errno of a failed poll. Closes all three ends.
int exchange(Fd& in, Fd& out, Fd& err, std::string_view input, ChildResult& result) {
    SigpipeBlock sigpipe;
    set_nonblocking(in);
    set_nonblocking(out);
    set_nonblocking(err);
    std::size_t written = 0;
    if (input.empty())
        in.reset();
    std::vector<char> buffer(64 * 1024);

    while (in || out || err) {
        pollfd fds[3];
        Fd* owners[3];
        nfds_t count = 0;
        for (Fd* fd : {&in, &out, &err}) {
            if (!*fd)
                continue;
            fds[count] = {fd->get(), static_cast<short>(fd == &in ? POLLOUT : POLLIN), 0};
            owners[count++] = fd;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            in.reset();
            out.reset();
            err.reset();
            return error;
        }
        for (nfds_t i = 0; i < count; ++i) {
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
            if (n > 0)
                (&fd == &out ? result.out : result.err)
                    .append(buffer.data(), static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                fd.reset();
        }
    }
    return 0;
}

// Starts `args[0]` from PATH without a shell, with all three standard streams on pipes, and waits
// for it. The error is an errno value.
std::expected<ChildResult, int> run_child(const std::vector<std::string>& args,
                                          std::string_view input) {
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
    // Nothing else of ours reaches the child: Asio's sockets are not close-on-exec, and a spamc
    // left running (say, while spamd is down) would otherwise hold the SMTP and HTTP listeners
    // after we are gone, so that the next start could not bind them.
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
    const int io_error = exchange(in->write, out->read, err->read, input, result);
    // Always reaped, also after a failed exchange, so that no zombie is left behind.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(errno);
    }
    if (io_error != 0)
        return std::unexpected(io_error);
    result.status = status;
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

} // namespace

bool is_available() {
    auto ran = run_child({"spamc", "--version"}, "");
    return ran && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
}

SpamCheckResult check(std::string_view raw_text) {
    if (!is_available())
        return {false, 0, not_available};
    log::spam().info("Running SpamAssassin check");
    // The exit status is not looked at: spamc exits non-zero for spam and for some failures, and
    // whatever it printed is the report either way. Standard error is drained and dropped.
    auto ran = run_child({"spamc", "-R"}, raw_text);
    if (!ran) {
        const std::string text = os_error_text(ran.error());
        log::spam().warn("SpamAssassin error: {}", text);
        return {false, 0, "Error running spamc: " + text};
    }
    std::string report = to_utf8_lossy(ran->out);
    const double score = parse_score(report);
    return {true, score, std::move(report)};
}

void start_check(std::shared_ptr<db::Database> db, std::string email_id, std::string raw_text) {
    auto work = [db = std::move(db), email_id = std::move(email_id),
                 raw_text = std::move(raw_text)] {
        // Nothing may escape a detached thread: it would end the program.
        try {
            const auto result = check(raw_text);
            if (!result.success)
                return;
            (void)db->set_spam_result(email_id, result.score, result.report);
            log::lib().info("Spam score for {}: {}", email_id, result.score);
        } catch (const std::exception& e) {
            log::spam().warn("SpamAssassin error: {}", e.what());
        }
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        // No thread: this message goes unscored and the caller carries on.
        log::spam().warn("SpamAssassin error: {}", e.what());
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
