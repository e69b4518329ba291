// Child processes for tests.
#include "support/process.hpp"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace quillmere::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(), never negative: once the deadline has passed
// poll gets 0 and returns at once instead of blocking.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes' write ends become the child's standard output and error, and standard input is
    // /dev/null, so a read of input gives end of file at once.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Whatever this test process inherited stays here: a descriptor the program holds is its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // A variable given here replaces the inherited one of the same name.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // Names are compared with their '=', so an extra "HOME=/x" replaces HOME but not HOMEDIR.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& extra) {
            return name_of(extra) == name_of(*e);
        });
        if (!replaced)
            environment.emplace_back(*e);
    }
    for (const auto& extra : env)
        environment.push_back(extra);
    std::vector<char*> envp, args;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn takes char* arrays, so the strings are copied into mutable storage that lives
    // past the call; both arrays end with the null pointer it requires.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    // args[0] is used as a path, with no PATH search.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that, once the child exits, reads here see end of stream
    // instead of waiting on a writer this process still holds.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    // A child still running when the object goes is sent SIGTERM, and wait() kills it if it has
    // not exited within five seconds.
    if (!status_) {
        terminate();
        wait(std::chrono::seconds(5));
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines already buffered are returned before any new read, so one read of several lines
        // serves several calls; a last fragment without a line feed is never returned.
        if (const auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd pfd{out_fd_, POLLIN, 0};
        // A time-out (0) or poll error ends the call with nullopt; bytes read so far stay in
        // out_buffer_ for the next call.
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        out_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void ChildProcess::drain_stderr() {
    char chunk[4096];
    for (;;) {
        pollfd pfd{err_fd_, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0)
            return;
        const ssize_t n = read(err_fd_, chunk, sizeof chunk);
        if (n <= 0)
            return;
        stderr_.append(chunk, static_cast<std::size_t>(n));
    }
}

void ChildProcess::signal(int number) {
    if (!status_ && pid_ > 0)
        kill(pid_, number);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_)
        return *status_;
    const auto deadline = Clock::now() + timeout;
    int raw = 0;
    for (;;) {
        // Emptying the stderr pipe on every round keeps a child that writes many errors from
        // blocking on a full pipe and never exiting.
        drain_stderr();
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_)
            break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            break;
        }
        // Polls every 10 ms instead of blocking in waitpid, so the deadline check and the draining
        // keep running.
        usleep(10000);
    }
    drain_stderr();
    // E.g. exit(3) gives 3 and a child ended by SIGKILL (9) gives 137; the status is kept, so
    // later calls return it without waiting.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

std::string built_program(const std::string& name) {
    return std::string(QUILLMERE_BUILD_DIR) + "/" + name;
}

} // namespace quillmere::testing

namespace quillmere::testing {

HeadlessProgram start_headless(const std::filesystem::path& data_dir,
                               const std::vector<std::string>& extra_args,
                               const std::vector<std::string>& env) {
    // Port 0 lets the system pick a free loopback port for each listener; the program prints the
    // ports it got, which the loop below reads back.
    std::vector<std::string> argv = {built_program("quillmere"), "--headless", "--data-dir",
                                     data_dir.string(), "--http", "127.0.0.1:0", "--smtp",
                                     "127.0.0.1:0", "--smtp-starttls", "127.0.0.1:0",
                                     "--smtps", "127.0.0.1:0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    HeadlessProgram program{std::make_unique<ChildProcess>(argv, env)};
    const std::regex page("Page: http://127\\.0\\.0\\.1:(\\d+)/");
    const std::regex smtp("SMTP: 127\\.0\\.0\\.1:(\\d+)");
    const std::regex starttls("SMTP with STARTTLS: 127\\.0\\.0\\.1:(\\d+)");
    const std::regex tls("SMTP over TLS: 127\\.0\\.0\\.1:(\\d+)");
    std::smatch match;
    const auto port = [&] { return static_cast<std::uint16_t>(std::stoi(match[1])); };
    // The TLS lines follow the plain one; a program that does not listen says so there too.
    while (auto line = program.process->read_line()) {
        // Every line is tried against all four patterns; a port stays 0 when no line matches it,
        // for instance when read_line times out before the TLS line.
        if (std::regex_search(*line, match, page))
            program.http_port = port();
        if (std::regex_search(*line, match, smtp))
            program.smtp_port = port();
        if (std::regex_search(*line, match, starttls))
            program.starttls_port = port();
        if (std::regex_search(*line, match, tls))
            program.tls_port = port();
        if (line->starts_with("SMTP over TLS: "))
            break;
    }
    return program;
}

} // namespace quillmere::testing
