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

extern char** environ;

namespace quillmere::smtp::testing {

namespace asio = boost::asio;

Runtime::Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
}

TestServer::TestServer(Limits limits, std::string host, std::uint16_t port)
    : TestServer({Listener{std::move(host), port, Security::plain}}, Dialect{}, limits) {}

TestServer::TestServer(std::vector<Listener> listeners, Dialect dialect, Limits limits) {
    auto [server, receiver] = SmtpServer::create(runtime_.executor(), std::move(listeners),
                                                 std::move(dialect), limits);
    server_ = std::move(server);
    receiver_ = std::make_shared<MessageReceiver>(std::move(receiver));
    run_ = asio::co_spawn(runtime_.executor(), server_->run(), asio::use_future);
    asio::co_spawn(runtime_.executor(), consume(receiver_), asio::detached);
}

asio::awaitable<void> TestServer::consume(std::shared_ptr<MessageReceiver> receiver) {
    for (;;) {
        auto record = co_await receiver->receive();
        std::lock_guard lock(mutex_);
        if (!record) {
            ended_ = true;
            taken_changed_.notify_all();
            co_return;
        }
        if (holding_)
            held_.push_back(std::move(record->receipt));
        else
            record->receipt.resolve(!refusing_);
        taken_.push_back(std::move(record->message));
        taken_changed_.notify_all();
    }
}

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

std::uint16_t TestServer::port(std::size_t listener) const {
    auto endpoint = server_->local_endpoint(listener);
    if (!endpoint)
        throw std::runtime_error("the server is not listening");
    return endpoint->port();
}

std::optional<std::expected<void, std::string>>
TestServer::run_result(std::chrono::milliseconds timeout) {
    if (!run_result_ && run_.valid() && run_.wait_for(timeout) == std::future_status::ready)
        run_result_ = run_.get();
    return run_result_;
}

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

void TestServer::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void TestServer::release(bool stored) {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (auto& receipt : held_)
        receipt.resolve(stored);
    held_.clear();
}

void TestServer::refuse(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

void TestServer::drop_receiver() {
    receiver_->close();
    std::lock_guard lock(mutex_);
    held_.clear();
}

// --- TlsServer ---------------------------------------------------------------------------------

TlsServer::TlsServer(bool starttls_required, Limits limits) {
    auto files = ensure_local_certificates(dir_ / "tls", "");
    if (!files)
        throw std::runtime_error(files.error());
    ca_ = files->ca_certificate.string();
    auto context = make_server_tls_context(files->certificate, files->private_key);
    if (!context)
        throw std::runtime_error(context.error());
    Dialect dialect;
    dialect.tls = *context;
    dialect.starttls_required = starttls_required;
    server_ = std::make_unique<TestServer>(
        std::vector<Listener>{{"127.0.0.1", 0, Security::plain},
                              {"127.0.0.1", 0, Security::starttls},
                              {"127.0.0.1", 0, Security::implicit_tls}},
        std::move(dialect), limits);
}

// --- Client -------------------------------------------------------------------------------------

Client::Client(std::uint16_t port, std::chrono::milliseconds read_timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    timeval tv{};
    tv.tv_sec = read_timeout.count() / 1000;
    tv.tv_usec = (read_timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

Client::~Client() {
    if (tls_ != nullptr)
        SSL_free(tls_);
    if (tls_context_ != nullptr)
        SSL_CTX_free(tls_context_);
    if (fd_ >= 0)
        ::close(fd_);
}

std::string Client::start_tls(const std::string& ca_file, const std::string& name) {
    const auto reason = [] {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return std::string(text);
    };
    tls_context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(tls_context_, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(tls_context_, ca_file.c_str(), nullptr) != 1)
        return "cannot read " + ca_file + ": " + reason();
    SSL_CTX_set_verify(tls_context_, SSL_VERIFY_PEER, nullptr);
    tls_ = SSL_new(tls_context_);
    SSL_set_fd(tls_, fd_);
    // An address is checked against the certificate's addresses and is never a server name
    // indication; a name is both.
    in6_addr any{};
    const bool address = ::inet_pton(AF_INET, name.c_str(), &any) == 1 ||
                         ::inet_pton(AF_INET6, name.c_str(), &any) == 1;
    if (address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), name.c_str());
    } else {
        SSL_set_tlsext_host_name(tls_, name.c_str());
        SSL_set1_host(tls_, name.c_str());
    }
    if (SSL_connect(tls_) != 1) {
        std::string why = reason();
        SSL_free(tls_);
        tls_ = nullptr;
        return why.empty() ? "handshake failed" : why;
    }
    return {};
}

std::string Client::tls_version() const {
    return tls_ != nullptr ? SSL_get_version(tls_) : "";
}

long Client::receive(char* buffer, std::size_t size) {
    if (tls_ == nullptr)
        return ::recv(fd_, buffer, size, 0);
    const int got = SSL_read(tls_, buffer, static_cast<int>(size));
    if (got > 0)
        return got;
    switch (SSL_get_error(tls_, got)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ: // the read timed out
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        // The server closed the TCP connection without a close_notify.
        if (errno == 0 || errno == ECONNRESET)
            return errno == 0 ? 0 : -1;
        return -1;
    default:
        errno = ECONNRESET;
        return -1;
    }
}

bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (tls_ != nullptr) {
            const int sent = SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()));
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string Client::reply() {
    for (;;) {
        // Complete lines so far; the reply ends with the first "NNN " line.
        std::size_t at = 0;
        while (true) {
            const auto end = pending_.find("\r\n", at);
            if (end == std::string::npos)
                break;
            if (end - at >= 4 && pending_[at + 3] == ' ') {
                std::string whole = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return whole;
            }
            at = end + 2;
        }
        char chunk[4096];
        errno = 0;
        const auto got = receive(chunk, sizeof chunk);
        if (got <= 0)
            return std::exchange(pending_, {});
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

void Client::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

std::string Client::read_once() {
    if (!pending_.empty())
        return std::exchange(pending_, {});
    char chunk[4096];
    errno = 0;
    const auto got = receive(chunk, sizeof chunk);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

bool Client::readable_within(std::chrono::milliseconds wait) {
    if (!pending_.empty() || (tls_ != nullptr && SSL_pending(tls_) > 0))
        return true;
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

bool Client::closed_without_reply() {
    if (!pending_.empty())
        return false;
    char chunk[256];
    errno = 0;
    const auto got = receive(chunk, sizeof chunk);
    if (got == 0)
        return true;
    if (got < 0)
        return errno == ECONNRESET;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return false;
}

std::uint16_t Client::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// --- Log ----------------------------------------------------------------------------------------

namespace {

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
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(message.level).data(),
                                     spdlog::level::to_string_view(message.level).size()) +
                         " " + std::string(message.payload.data(), message.payload.size()));
    }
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
        log::smtp().set_level(spdlog::level::info);
        return created.get();
    }();
    return *capturing;
}

} // namespace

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
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ChildResult result;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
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
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const auto got = ::read(pipe_fds[0], chunk, sizeof chunk);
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
    if (result.timed_out)
        ::waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

} // namespace quillmere::smtp::testing
