// The SMTP status: its JSON form, the reason in words, and the task that keeps it current.
#include "commands/smtp_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace quillmere::commands {
namespace asio = boost::asio;

util::Json to_json(const SmtpStatus& status) {
    const char* state = status.state == SmtpStatus::State::listening       ? "listening"
                        : status.state == SmtpStatus::State::not_listening ? "not_listening"
                                                                           : "starting";
    util::Json out = util::Json::object();
    out["state"] = state;
    out["host"] = status.host;
    out["port"] = status.port;
    out["reason"] = status.reason.empty() ? util::Json(nullptr) : util::Json(status.reason);
    return out;
}

std::string describe_listen_error(std::string_view error, std::string_view host,
                                  std::uint16_t port) {
    // The listener reports the system's own text for the bind error; compare with that text
    // rather than guess at its wording.
    const auto system_text = [](int code) { return std::generic_category().message(code); };
    const std::string port_text = std::to_string(port);
    if (error == system_text(EADDRINUSE))
        return "port " + port_text + " is in use";
    if (error == system_text(EACCES))
        return "port " + port_text + " needs privileges";
    if (error == system_text(EADDRNOTAVAIL))
        return "address " + std::string(host) + " is not on this machine";
    return std::string(error);
}

SmtpStatus SmtpStatusBoard::get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void SmtpStatusBoard::set(SmtpStatus status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    if (announce_)
        announce_(status);
}

std::expected<util::Json, std::string> get_smtp_status(const SmtpStatusBoard& board) {
    return to_json(board.get());
}

namespace {

// The server tells nobody when it has bound; it answers its address once it has. Binding a
// literal address takes microseconds, a name lookup longer, so look often and then less often.
asio::awaitable<void> report_when_bound(std::shared_ptr<smtp::SmtpServer> server,
                                        std::shared_ptr<std::atomic<bool>> finished,
                                        std::shared_ptr<SmtpStatusBoard> board) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(2);
    while (!finished->load()) {
        if (auto endpoint = server->local_endpoint()) {
            board->set({SmtpStatus::State::listening,
                        endpoint->address().to_string(),
                        endpoint->port(),
                        {}});
            co_return;
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

} // namespace

asio::awaitable<std::expected<void, std::string>>
run_and_report(std::shared_ptr<smtp::SmtpServer> server, std::string host, std::uint16_t port,
               std::shared_ptr<SmtpStatusBoard> board) {
    board->set({SmtpStatus::State::starting, host, port, {}});
    auto executor = co_await asio::this_coro::executor;
    // The watcher may run on another of the runtime's threads.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, report_when_bound(server, finished, board), asio::detached);
    auto result = co_await server->run();
    finished->store(true);
    if (!result)
        board->set({SmtpStatus::State::not_listening, host, port,
                    describe_listen_error(result.error(), host, port)});
    co_return result;
}

} // namespace quillmere::commands
