// Where SMTP listens, or that it does not and why: what the page shows in its status bar, its
// empty list and its setup snippets, since the configured address is not always the one in use.
#pragma once

#include "smtp/server.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmere::commands {

struct SmtpStatus {
    enum class State { starting, listening, not_listening };
    State state = State::starting;
    // The bound address while listening (the port the system chose for port 0), otherwise the
    // address that was asked for.
    std::string host;
    std::uint16_t port = 0;
    // Why it is not listening, as a person would say it ("port 1025 is in use"); empty otherwise.
    std::string reason;
};

// {"state": "starting" | "listening" | "not_listening", "host", "port", "reason": text or null}
util::Json to_json(const SmtpStatus& status);

// The listener's error text in words that name the cause: "port 1025 is in use" for a port that
// another program holds, "port 25 needs privileges" below 1024, else the error text itself.
std::string describe_listen_error(std::string_view error, std::string_view host,
                                  std::uint16_t port);

// The one current status, shared by the command that reads it and the task that sets it. Every
// change is announced (the bridge emits it to the page as "smtp-status").
class SmtpStatusBoard {
public:
    using Announce = std::function<void(const SmtpStatus&)>;
    explicit SmtpStatusBoard(Announce announce = {}) : announce_(std::move(announce)) {}

    SmtpStatus get() const;
    void set(SmtpStatus status);

private:
    mutable std::mutex mutex_;
    SmtpStatus status_;
    Announce announce_;
};

// The page's "get_smtp_status" command.
std::expected<util::Json, std::string> get_smtp_status(const SmtpStatusBoard& board);

// Runs the capture server and keeps `board` up to date: listening once it has bound, or not
// listening with the reason when it could not. Returns what the server's run returned.
boost::asio::awaitable<std::expected<void, std::string>>
run_and_report(std::shared_ptr<smtp::SmtpServer> server, std::string host, std::uint16_t port,
               std::shared_ptr<SmtpStatusBoard> board);

} // namespace quillmere::commands
