// The capture server's test harness.
#include "harness.hpp"

#include "smtp/local_ca.hpp"
#include "smtp/tls_context.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/base_sink.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

// Declared so that posix_spawnp can pass the test process's environment to each child.
extern char** environ;

namespace quillmere::smtp::testing {

namespace asio = boost::asio;

// The work guard keeps context_.run() from returning while no handlers are queued. Two threads let
// sessions run handlers at the same time.
Runtime::Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    stop();
}

// Resets the guard and then stops the context. The joinable check makes a second call harmless, as
// when the TestServer destructor stops the runtime before this destructor runs.
void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
}

// Delegates with one plain listener and the default dialect.
TestServer::TestServer(Limits limits, std::string host, std::uint16_t port)
    : TestServer({Listener{std::move(host), port, Security::plain}}, Dialect{}, limits) {}

// The server's run coroutine reports its result through the future run_. The consumer is detached
// and signals its end through ended_.
TestServer::TestServer(std::vector<Listener> listeners, Dialect dialect, Limits limits) {
    auto [server, receiver] = SmtpServer::create(runtime_.executor(), std::move(listeners),
                                                 std::move(dialect), limits);
    server_ = std::move(server);
    receiver_ = std::make_shared<MessageReceiver>(std::move(receiver));
    run_ = asio::co_spawn(runtime_.executor(), server_->run(), asio::use_future);
    asio::co_spawn(runtime_.executor(), consume(receiver_), asio::detached);
}

// The lock is taken only after each receive completes and is released at the end of the iteration,
// so it is never held across co_await. A null record means the channel closed; ended_ is set and
// every waiter woken.
asio::awaitable<void> TestServer::consume(std::shared_ptr<MessageReceiver> receiver) {
    for (;;) {
        auto record = co_await receiver->receive();
        std::lock_guard lock(mutex_);
        if (!record) {
            ended_ = true;
            taken_changed_.notify_all();
            co_return;
        }
        // In hold mode receipts wait for release(). Otherwise each one is resolved at once, true
        // unless refuse(true) was called.
        if (holding_)
            held_.push_back(std::move(record->receipt));
        else
            record->receipt.resolve(!refusing_);
        taken_.push_back(std::move(record->message));
        taken_changed_.notify_all();
    }
}

// The order matters. First stop the server and wait up to 5s for run to finish. Then close the
// receiver and wait for the consumer to end. Only then stop the runtime that both use.
TestServer::~TestServer() {
    server_->stop();
    run_result(5s);
    // The consumer's wait ends while the runtime still runs: a receive left waiting in the
    // channel when the runtime is destroyed would be completed by a sender that goes later.
    drop_receiver();
    {
        std::unique_lock lock(mutex_);
        taken_changed_.wait_for(lock, 5s, [this] { return ended_; });
    }
    runtime_.stop();
}

// Polls for up to 10s, waiting 10ms on the run future per round. It returns false at once if run
// has finished, for example after a failed bind.
bool TestServer::wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Every listener has been tried, not only the first.
        if (server_->bound() && server_->local_endpoint())
            return true;
        if (run_result(10ms))
            return false;
    }
    return false;
}

// Throws when the listener has no endpoint, so a test that did not wait for listening fails
// loudly.
std::uint16_t TestServer::port(std::size_t listener) const {
    auto endpoint = server_->local_endpoint(listener);
    if (!endpoint)
        throw std::runtime_error("the server is not listening");
    return endpoint->port();
}

// A future's get may be called only once, so the first ready result is cached and returned by
// every later call. valid() guards a future that was never set.
std::optional<std::expected<void, std::string>>
TestServer::run_result(std::chrono::milliseconds timeout) {
    if (!run_result_ && run_.valid() && run_.wait_for(timeout) == std::future_status::ready)
        run_result_ = run_.get();
    return run_result_;
}

// Records are handed out first in, first out. queue_ended is returned only when nothing is left
// and the consumer has ended. A timeout with neither gives timed_out and an empty record.
Taken TestServer::take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    taken_changed_.wait_for(lock, timeout, [this] { return !taken_.empty() || ended_; });
    if (!taken_.empty()) {
        Taken taken{Taken::Kind::record, std::move(taken_.front())};
        taken_.pop_front();
        return taken;
    }
    return {ended_ ? Taken::Kind::queue_ended : Taken::Kind::timed_out, {}};
}

// Receipts that arrive from now on stay unresolved until release().
void TestServer::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// Resolves every held receipt with the same outcome and leaves hold mode.
void TestServer::release(bool stored) {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (auto& receipt : held_)
        receipt.resolve(stored);
    held_.clear();
}

// Applies to receipts resolved outside hold mode; held ones take release's argument.
void TestServer::refuse(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

// Closing the channel ends consume's wait with a null record. Held receipts are dropped without
// being resolved.
void TestServer::drop_receiver() {
    receiver_->close();
    std::lock_guard lock(mutex_);
    held_.clear();
}

// --- TlsServer ---------------------------------------------------------------------------------

TlsServer::TlsServer(bool starttls_required, Limits limits) {
    // Certificates go under this server's own directory. Failure to make them or to build the
    // context throws, so the test stops.
    auto files = ensure_local_certificates(dir_ / "tls", "");
    if (!files)
        throw std::runtime_error(files.error());
    ca_ = files->ca_certificate.string();
    auto context = make_server_tls_context(files->certificate, files->private_key);
    if (!context)
        throw std::runtime_error(context.error());
    Dialect dialect;
    // The one TLS context serves both the STARTTLS and the implicit-TLS listener. Each of the
    // three listeners gets a system-chosen port.
    dialect.tls = *context;
    dialect.starttls_required = starttls_required;
    server_ = std::make_unique<TestServer>(
        std::vector<Listener>{{"127.0.0.1", 0, Security::plain},
                              {"127.0.0.1", 0, Security::starttls},
                              {"127.0.0.1", 0, Security::implicit_tls}},
        std::move(dialect), limits);
}

// --- Log ----------------------------------------------------------------------------------------

namespace {

// base_sink locks mutex_ around each sink_it_ call, so lines() and clear() take the same mutex.
// lines() returns a copy that callers can scan without holding it.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // Each line is the level name, one space and the message, such as "error Accept error: ...".
    // Tests match these lines exactly or by prefix.
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(message.level).data(),
                                     spdlog::level::to_string_view(message.level).size()) +
                         " " + std::string(message.payload.data(), message.payload.size()));
    }
    // Lines live only in memory, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

CapturingSink& sink() {
    // Attached once, before any server of this test program runs: the logger's list of sinks
    // is not safe to change while other threads write.
    static auto* capturing = [] {
        auto created = std::make_shared<CapturingSink>();
        log::smtp().sinks().push_back(created);
        // Info and above are captured, which covers the warnings and errors the tests wait for.
        log::smtp().set_level(spdlog::level::info);
        return created.get();
    }();
    // The logger's sink list holds the shared_ptr, which keeps the raw pointer valid.
    return *capturing;
}

} // namespace

// Calls sink() first so that the capture is attached on first use, before any server logs.
SmtpLog& SmtpLog::get() {
    sink();
    static SmtpLog log;
    return log;
}

void SmtpLog::clear() {
    sink().clear();
}

std::vector<std::string> SmtpLog::lines() const {
    return sink().lines();
}

// Looks for an exact line, checking every 10ms. The do-while checks at least once, even with a
// zero wait.
bool SmtpLog::wait_for(std::string_view line, std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        for (const auto& written : lines())
            if (written == line)
                return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::size_t SmtpLog::count_starting_with(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& written : lines())
        if (written.starts_with(prefix))
            ++count;
    return count;
}

// --- Child processes ----------------------------------------------------------------------------

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 copies onto 1 and 2 do not carry
    // the flag, so the child keeps only those.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null. Standard output and standard error share the pipe, so their
    // text is interleaved in result.output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, which is
    // why strerror takes spawned.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write end is closed next, so read sees end of file once the child and anything
    // it started close theirs.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ChildResult result;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd watched{pipe_fds[0], POLLIN, 0};
        // A poll timeout or failure goes back to the deadline check, which ends the loop once time
        // is up.
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const auto got = ::read(pipe_fds[0], chunk, sizeof chunk);
        // Zero is end of file, and a negative value is a read error; either ends the reading.
        if (got <= 0)
            break;
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // A child may close its output and still not exit.
    while (!result.timed_out && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    // A killed child is reaped with a blocking wait.
    if (result.timed_out)
        ::waitpid(pid, &status, 0);
    // exit_code is set only on a normal exit, not when a signal ends the child.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

} // namespace quillmere::smtp::testing
