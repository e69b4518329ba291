// A child process with its three pipes: spawning without a shell, feeding its input while
// draining its output, and reaping it within a deadline or at stop.
#include "spam/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillmere::spam::detail {
namespace {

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


} // namespace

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

} // namespace quillmere::spam::detail
