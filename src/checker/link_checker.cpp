// Link checking: one process-wide libcurl multi loop on a thread of its own carries every request;
// a checking coroutine hands it a transfer and is resumed on its own executor when it completes.
#include "checker/link_checker.hpp"

#include "util/ascii.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::checker {
namespace {

constexpr const char* user_agent = "Quillmere Link Checker/0.1";
constexpr long max_redirects = 5;

enum class Method { head, get };

// What one request ends with: the final response's status code, or why there was none.
using Outcome = std::expected<long, RequestFailure>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

} // namespace

struct Scope::State {
    std::atomic<bool> cancelled = false;
};

namespace {

// One request. The engine's thread owns it from submission until it completes.
struct Transfer {
    std::shared_ptr<Scope::State> scope;
    EasyHandle easy;
    char error[CURL_ERROR_SIZE] = {};
    // Whether the response head being read names a redirect target.
    bool location_seen = false;
    // Set once the head of the final response is complete; the transfer stops right there.
    std::optional<long> final_code;
    std::move_only_function<void(Outcome)> complete;
};

using util::starts_with_ignoring_case;

// Watches the response heads go by. The outcome is decided by the head of the final response
// (curl also shows interim 1xx heads and the heads of redirects it follows), so the transfer is
// stopped as soon as that head is complete: a GET never waits for a body, and a server that sends
// its head and then stalls still counts as having answered.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.location_seen = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return length;
        // curl follows every 3xx that names a target (and fails once there were too many).
        if (code >= 300 && code < 400 && transfer.location_seen)
            return length;
        transfer.final_code = code;
        return 0; // ends the transfer with CURLE_WRITE_ERROR, read as the response above
    }
    if (starts_with_ignoring_case(line, "location:")) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        transfer.location_seen = !value.empty() && value.front() != '\r' && value.front() != '\n';
    }
    return length;
}

// curl opens its sockets without close-on-exec; a child started meanwhile would hold them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

Outcome outcome_of(Transfer& transfer, CURLcode result) {
    if (transfer.final_code)
        return *transfer.final_code;
    if (result == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    std::string description = transfer.error[0] != '\0' ? std::string(transfer.error)
                                                        : std::string(curl_easy_strerror(result));
    return std::unexpected(RequestFailure{static_cast<int>(result), std::move(description)});
}

Outcome failure(CURLcode code) {
    return std::unexpected(RequestFailure{static_cast<int>(code), curl_easy_strerror(code)});
}

Outcome cancelled() {
    return std::unexpected(RequestFailure{static_cast<int>(CURLE_ABORTED_BY_CALLBACK), "cancelled"});
}

bool is_cancelled(const Transfer& transfer) {
    return transfer.scope && transfer.scope->cancelled.load();
}

// The multi loop. It lives as long as the process: at exit, transfers may still be in flight
// for runs that nobody waits for, so it is never torn down.
class Engine {
public:
    static Engine& instance() {
        static Engine* engine = new Engine();
        return *engine;
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (multi_ != nullptr && started_ && !is_cancelled(*transfer)) {
                incoming_.push_back(std::move(transfer));
                transfer.reset();
            }
        }
        if (transfer) {
            finish(std::move(transfer),
                   is_cancelled(*transfer) ? cancelled() : failure(CURLE_FAILED_INIT));
            return;
        }
        curl_multi_wakeup(multi_);
    }

    // Completes every transfer of the scope, the waiting ones here and the running ones on the
    // loop's thread, and returns once the loop has done so.
    void cancel(const std::shared_ptr<Scope::State>& scope) {
        scope->cancelled = true;
        std::vector<std::unique_ptr<Transfer>> dropped;
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(incoming_, [&](std::unique_ptr<Transfer>& transfer) {
                if (transfer->scope != scope)
                    return false;
                dropped.push_back(std::move(transfer));
                return true;
            });
            ticket = ++cancel_requests_;
        }
        for (auto& transfer : dropped)
            finish(std::move(transfer), cancelled());
        if (multi_ == nullptr || !started_)
            return;
        curl_multi_wakeup(multi_);
        std::unique_lock lock(mutex_);
        cancels_done_changed_.wait(lock, [&] { return cancels_done_ >= ticket; });
    }

private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        if (multi_ == nullptr)
            return;
        // The multi handle's wake-up pair is made without close-on-exec. Marking every descriptor
        // is the only way to reach it, and harmless: none of ours is meant to be inherited.
        util::close_on_exec_from(3);
        // Idle connections kept for reuse count against the descriptors too.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_requests));
        try {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            log::lib().error("Link checker thread could not start: {}", e.what());
        }
    }

    void loop() {
        std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            std::uint64_t cancels_seen = 0;
            {
                std::lock_guard lock(mutex_);
                cancels_seen = cancel_requests_;
                while (running.size() + fresh.size() < max_requests && !incoming_.empty()) {
                    fresh.push_back(std::move(incoming_.front()));
                    incoming_.pop_front();
                }
            }
            if (cancels_seen != cancels_done_seen_) {
                std::vector<std::unique_ptr<Transfer>> ended;
                for (auto it = running.begin(); it != running.end();) {
                    if (!is_cancelled(*it->second)) {
                        ++it;
                        continue;
                    }
                    curl_multi_remove_handle(multi_, it->first);
                    ended.push_back(std::move(it->second));
                    it = running.erase(it);
                }
                for (auto& transfer : ended)
                    finish(std::move(transfer), cancelled());
                cancels_done_seen_ = cancels_seen;
                {
                    std::lock_guard lock(mutex_);
                    cancels_done_ = cancels_seen;
                }
                cancels_done_changed_.notify_all();
            }
            for (auto& transfer : fresh) {
                if (is_cancelled(*transfer)) {
                    finish(std::move(transfer), cancelled());
                    continue;
                }
                CURL* easy = transfer->easy.get();
                if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
                    finish(std::move(transfer), failure(CURLE_FAILED_INIT));
                    continue;
                }
                running.emplace(easy, std::move(transfer));
            }

            int still_running = 0;
            curl_multi_perform(multi_, &still_running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = message->easy_handle;
                const CURLcode result = message->data.result;
                curl_multi_remove_handle(multi_, easy);
                auto node = running.extract(easy);
                if (node.empty())
                    continue;
                auto transfer = std::move(node.mapped());
                auto outcome = outcome_of(*transfer, result);
                finish(std::move(transfer), std::move(outcome));
            }
            // A finished request frees a place for one that waits: go round again at once.
            bool more_waiting = false;
            {
                std::lock_guard lock(mutex_);
                more_waiting = !incoming_.empty() && running.size() < max_requests;
            }
            // Returns early for curl's own timers and for submit(), so an idle loop just sleeps.
            if (!more_waiting)
                curl_multi_poll(multi_, nullptr, 0, 60 * 60 * 1000, nullptr);
        }
    }

    static void finish(std::unique_ptr<Transfer> transfer, Outcome outcome) {
        auto complete = std::move(transfer->complete);
        transfer.reset();
        complete(std::move(outcome));
    }

    CURLM* multi_ = nullptr;
    bool started_ = false;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::uint64_t cancel_requests_ = 0;
    std::uint64_t cancels_done_ = 0;
    std::condition_variable cancels_done_changed_;
    // The loop's own copy, read without the lock.
    std::uint64_t cancels_done_seen_ = 0;
};

std::unique_ptr<Transfer> make_transfer(Method method, const std::string& url,
                                        const Options& options) {
    auto transfer = std::make_unique<Transfer>();
    if (options.scope)
        transfer->scope = options.scope->state();
    transfer->easy.reset(curl_easy_init());
    CURL* easy = transfer->easy.get();
    if (easy == nullptr)
        return nullptr;
    // A setting that cannot be applied leaves curl's default in place; the request still goes.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (method == Method::head)
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    // Links come from untrusted mail: neither they nor their redirects may reach file:, ftp: etc.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (!options.ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    // A proxy's CONNECT answer is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    return transfer;
}

// Sends one request on the engine's thread and resumes the caller on its own executor.
boost::asio::awaitable<Outcome> perform(Method method, const std::string& url,
                                        const Options& options) {
    auto transfer = make_transfer(method, url, options);
    if (!transfer)
        co_return failure(CURLE_FAILED_INIT);
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Outcome)>(
        [](auto handler, std::unique_ptr<Transfer> transfer) {
            // Counted as work so that the caller's io_context does not run dry while it waits.
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            transfer->complete = [handler = std::move(handler),
                                  work = std::move(work)](Outcome outcome) mutable {
                boost::asio::post(
                    work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                    });
            };
            Engine::instance().submit(std::move(transfer));
        },
        boost::asio::use_awaitable, std::move(transfer));
}

std::optional<std::int32_t> stored_code(long code) {
    return static_cast<std::int32_t>(code);
}

// curl reads three-digit status codes only, so every code fits.
std::string word_for(long code) {
    return classify_status(static_cast<std::uint16_t>(code));
}

boost::asio::awaitable<void> run_checks(std::shared_ptr<db::Database> db, Options options,
                                        std::string email_id, bool get_fallback) {
    auto rows = db->get_link_checks(email_id);
    if (!rows) {
        log::lib().warn("Failed to get link checks: {}", rows.error().message);
        co_return;
    }
    // A failed write leaves the row pending for the next run, so its result is not looked at.
    for (const auto& row : *rows) {
        if (row.status != "pending")
            continue;
        log::lib().info("Checking link: {}", row.url);
        auto head = co_await perform(Method::head, row.url, options);
        // A cancelled run stops here: the rows not checked stay pending.
        if (!head && head.error().code == CURLE_ABORTED_BY_CALLBACK)
            co_return;
        if (head) {
            (void)db->update_link_check(row.id, "HEAD", stored_code(*head), word_for(*head), "");
            continue;
        }
        if (!get_fallback) {
            const std::string word = classify_error(head.error());
            (void)db->update_link_check(row.id, "HEAD", std::nullopt, word, "HEAD failed: " + word);
            continue;
        }
        auto get = co_await perform(Method::get, row.url, options);
        if (!get && get.error().code == CURLE_ABORTED_BY_CALLBACK)
            co_return;
        if (get) {
            (void)db->update_link_check(row.id, "GET", stored_code(*get), word_for(*get), "");
        } else {
            (void)db->update_link_check(row.id, "GET", std::nullopt, classify_error(get.error()),
                                        "GET failed: " + get.error().description);
        }
    }
}

} // namespace

std::string classify_status(std::uint16_t code) {
    if (code >= 200 && code <= 299)
        return "ok";
    if (code >= 300 && code <= 399)
        return "redirect";
    if (code >= 400 && code <= 499)
        return "client_error";
    if (code >= 500 && code <= 599)
        return "server_error";
    return "unknown";
}

std::string classify_error(const RequestFailure& failure) {
    switch (static_cast<CURLcode>(failure.code)) {
    case CURLE_OPERATION_TIMEDOUT:
        return "timeout";
    // Everything that fails before the connection to the server stands, TLS handshake included.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "dns_error";
    default:
        return "error";
    }
}

Scope::Scope() : state_(std::make_shared<State>()) {}

Scope::~Scope() = default;

void Scope::cancel() {
    Engine::instance().cancel(state_);
}

LinkChecker::LinkChecker(std::shared_ptr<db::Database> db, Options options)
    : db_(std::move(db)), options_(std::move(options)) {}

boost::asio::awaitable<void> LinkChecker::check_email_links(std::string email_id,
                                                            bool get_fallback) {
    // Not a coroutine itself: the returned one must not refer to this object, which the pipeline
    // lets go before the run starts.
    return run_checks(db_, options_, std::move(email_id), get_fallback);
}

} // namespace quillmere::checker
