// The link checker: visits the pending link rows of one message over HTTP(S) and writes each
// outcome into its row.
#pragma once

#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillmere::checker {

// Why a request produced no response: libcurl's result code (a CURLcode) and the client's own
// description of the failure, e.g. "Could not resolve host: example.invalid".
struct RequestFailure {
    int code = 0;
    std::string description;
};

// The status word of a final response code: "ok", "redirect", "client_error", "server_error" or
// "unknown".
std::string classify_status(std::uint16_t code);

// The status word of a failed request: "timeout", "dns_error" (the connection to the server could
// not be made: name resolution, refused connection, TLS handshake) or "error".
std::string classify_error(const RequestFailure& failure);

// Requests running at once across every check of the process; more wait their turn, so that a
// flood of mail full of links cannot use up the process's descriptors.
inline constexpr std::size_t max_requests = 16;

// The checks started for one runtime. cancel() ends their requests at once, leaving their rows
// "pending", and returns once none of them can complete any more: after it, the executor they
// would resume on may go.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void cancel();

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct Options {
    // Per request, from its start until the final response head has arrived, redirects included.
    std::chrono::milliseconds timeout{10000};
    // Certificates to trust instead of the system's store; empty means the system's store.
    std::filesystem::path ca_file;
    // The scope whose cancel() ends these requests; none means they run to their time-out.
    std::shared_ptr<Scope> scope;
};

class LinkChecker {
public:
    explicit LinkChecker(std::shared_ptr<db::Database> db, Options options = {});

    // Requests every row of the message that is still "pending", one after another (HEAD, then
    // GET when `get_fallback` is set and HEAD failed), writes each outcome into its row and
    // completes when all are written. The coroutine keeps its own copies of what it needs, so the
    // LinkChecker may be gone before it runs. Requests never block the awaiting executor's threads.
    boost::asio::awaitable<void> check_email_links(std::string email_id, bool get_fallback);

private:
    std::shared_ptr<db::Database> db_;
    Options options_;
};

} // namespace quillmere::checker
