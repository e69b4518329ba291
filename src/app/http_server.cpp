// The headless HTTP server on Boost.Beast. Any web page the user visits can reach loopback, so
// requests are checked before anything runs: the Host must be ours (against DNS rebinding), and
// API calls must come from our own origin with a JSON body (against cross-site requests). The
// checks read the header alone, before any of the body is taken; no answer may be framed by
// another site (against clickjacking); connections are capped and stalled event streams dropped.
#include "app/http_server.hpp"

#include "app/http_api.hpp"

#include "util/ascii.hpp"
#include "util/descriptors.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace quillmere::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct HttpServer::State {
    HttpOptions options;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<EventBus> events;
    PageFiles page;
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    bool loopback_only = true;
    std::vector<std::string> allowed_hosts;
    std::shared_ptr<Waiters> waiters;
    // Required as "Authorization: Bearer" on the API when set.
    std::optional<std::string> api_token;
    // Sessions running now; only the accept loop adds to it, each session takes itself off.
    std::atomic<std::size_t> connections{0};

    State(asio::any_io_executor executor, HttpOptions o, std::shared_ptr<Bridge> b,
          std::shared_ptr<EventBus> e, PageFiles p)
        : options(std::move(o)), bridge(std::move(b)), events(std::move(e)), page(std::move(p)),
          acceptor(executor), waiters(std::make_shared<Waiters>(events)),
          api_token(options.api_token) {}
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A Host header naming an IP address literal, with or without brackets and port.
bool is_ip_literal_host(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        const auto end = name.find(']');
        if (end == std::string_view::npos)
            return false;
        name = name.substr(1, end - 1);
    } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    boost::system::error_code ec;
    asio::ip::make_address(std::string(name), ec);
    return !ec;
}

bool host_allowed(const HttpServer::State& state, std::string_view host) {
    const std::string wanted = util::ascii_lower(host);
    for (const auto& allowed : state.allowed_hosts)
        if (wanted == allowed)
            return true;
    // Reached from another machine: an address typed by the user is fine; a name could be an
    // attacker's domain rebound to this machine, so only our own host name passes (above).
    return !state.loopback_only && is_ip_literal_host(wanted);
}

Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view media_type = "text/plain; charset=utf-8") {
    return http_api::answer(req, static_cast<unsigned>(status), std::move(body), media_type);
}

Response json_response(const Request& req, http::status status, const util::Json& body) {
    return text_response(req, status, util::dump_json(body), "application/json");
}

Response serve_file(const HttpServer::State& state, const Request& req, std::string_view path) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return text_response(req, http::status::method_not_allowed, "Method not allowed\n");
    if (path == "/")
        path = "/index.html";
    const PageFile* file = state.page.find(path);
    if (!file)
        return text_response(req, http::status::not_found, "Not found\n");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, file->media_type);
    res.set("Content-Security-Policy", state.page.csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // Built assets carry their content hash in their name; everything else is revalidated.
    res.set(http::field::cache_control,
            path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (req.method() == http::verb::get)
        res.body() = std::string(file->body);
    res.keep_alive(req.keep_alive());
    res.content_length(file->body.size());
    return res;
}

bool is_v1(std::string_view path) { return path == "/api/v1" || path.starts_with("/api/v1/"); }

// Every answer says it may not be shown in a frame, so another site cannot lay our page (its
// "Clear all", its update button) under a decoy and have the user click it. frame-ancestors is the
// current way; X-Frame-Options covers browsers that predate it. The policy of the page's files
// (and of a mail's HTML) gets the directive added, the other answers get it alone.
template <typename Body> void forbid_framing(http::response<Body>& res) {
    constexpr std::string_view no_frames = "frame-ancestors 'none'";
    res.set("X-Frame-Options", "DENY");
    const auto policy = res["Content-Security-Policy"];
    if (policy.empty())
        res.set("Content-Security-Policy", no_frames);
    else if (policy.find("frame-ancestors") == std::string_view::npos)
        res.set("Content-Security-Policy", std::string(policy) + "; " + std::string(no_frames));
}

// Equal texts, in a time that depends on their lengths only.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char wanted = i < expected.size() ? expected[i] : '\0';
        difference |= static_cast<unsigned char>(given[i] ^ wanted);
    }
    return difference == 0;
}

// The refusals that come before any API work; nullopt when the request may go on. The versioned
// API answers them in its JSON shape; the page's channel keeps its texts.
std::optional<Response> refuse_api(const HttpServer::State& state, const Request& req,
                                   std::string_view path) {
    auto refuse = [&](http::status status, std::string text) {
        if (is_v1(path))
            return http_api::error(req, static_cast<unsigned>(status), std::move(text));
        return text_response(req, status, text + "\n");
    };
    const auto origin = req[http::field::origin];
    if (!origin.empty() &&
        util::ascii_lower(origin) != "http://" + util::ascii_lower(req[http::field::host]))
        return refuse(http::status::forbidden, "Forbidden: foreign origin");
    if (state.api_token) {
        // The page's event stream cannot send headers; it gives the token as a parameter.
        std::string_view given;
        const auto authorization = req[http::field::authorization];
        if (util::starts_with_ignoring_case(authorization, "bearer "))
            given = trim(authorization.substr(7));
        const std::string_view target(req.target().data(), req.target().size());
        if (given.empty() && path == "/api/events") {
            const auto at = target.find("token=");
            if (at != std::string_view::npos)
                given = target.substr(at + 6, target.find('&', at) - at - 6);
        }
        if (given.empty() || !same_secret(given, *state.api_token)) {
            auto res = refuse(http::status::unauthorized,
                              "Unauthorized: send the API token as \"Authorization: Bearer "
                              "TOKEN\"");
            res.set(http::field::www_authenticate, "Bearer");
            return res;
        }
    }
    if (req.method() == http::verb::post || req.method() == http::verb::patch) {
        const auto type = util::ascii_lower(req[http::field::content_type]);
        if (trim(std::string_view(type).substr(0, type.find(';'))) != "application/json")
            return refuse(http::status::unsupported_media_type,
                          "Unsupported media type: send application/json");
    }
    return std::nullopt;
}

asio::awaitable<Response> invoke(const HttpServer::State& state, const Request& req,
                                 std::string_view command) {
    if (req.method() != http::verb::post)
        co_return text_response(req, http::status::method_not_allowed, "Method not allowed\n");
    if (!state.bridge->knows(command))
        co_return json_response(req, http::status::not_found,
                                "unknown command \"" + std::string(command) + "\"");
    auto args = util::Json::parse(req.body(), nullptr, false);
    if (args.is_discarded() || !args.is_object())
        co_return json_response(req, http::status::bad_request,
                                std::string(command) + ": the body must be a JSON object");
    // Made apart from the co_await: g++ 12 destroys temporaries inside one twice.
    auto call = state.bridge->call(std::string(command), std::move(args));
    auto reply = co_await std::move(call);
    if (!reply)
        co_return json_response(req, http::status::bad_request, reply.error());
    co_return json_response(req, http::status::ok, *reply);
}

// One SSE client: events queue here (from any thread) and one writer drains them.
struct EventStream : std::enable_shared_from_this<EventStream> {
    explicit EventStream(asio::any_io_executor executor, std::size_t limit)
        : wake(executor), limit(limit) {}

    void push(std::string text) {
        {
            std::lock_guard lock(mutex);
            if (overflowed)
                return;
            pending_bytes += text.size();
            if (pending_bytes > limit) {
                // Dropping events silently would leave the page stale; ending the stream makes it
                // reconnect and fetch everything again.
                overflowed = true;
                queue.clear();
            } else {
                queue.push_back(std::move(text));
            }
        }
        asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
    }

    std::optional<std::string> take_all() {
        std::lock_guard lock(mutex);
        if (overflowed)
            return std::nullopt;
        std::string out;
        for (auto& text : queue)
            out += text;
        queue.clear();
        pending_bytes = 0;
        return out;
    }

    asio::steady_timer wake;
    std::mutex mutex;
    std::deque<std::string> queue;
    std::size_t pending_bytes = 0;
    std::size_t limit;
    bool overflowed = false;
};

asio::awaitable<void> serve_events(std::shared_ptr<HttpServer::State> state,
                                   beast::tcp_stream& stream, const Request& req) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    forbid_framing(res);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{res};
    stream.expires_never();
    auto [ec, written] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (ec)
        co_return;

    const auto executor = co_await asio::this_coro::executor;
    auto events = std::make_shared<EventStream>(executor, state->options.max_pending_event_bytes);
    const auto token =
        state->events->subscribe([weak = std::weak_ptr<EventStream>(events)](
                                     std::string_view name, const util::Json& payload) {
            if (auto target = weak.lock())
                target->push("event: " + std::string(name) + "\ndata: " + util::dump_json(payload) +
                             "\n\n");
        });
    std::string out = "retry: 1000\n\n";
    for (;;) {
        // A client that stops reading fills its socket's buffers and the write waits: past the
        // timeout the stream closes the socket, and the client, if it is still there, reconnects.
        stream.expires_after(state->options.event_write_timeout);
        auto [write_ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        stream.expires_never();
        if (write_ec)
            break;
        auto pending = events->take_all();
        if (pending && pending->empty()) {
            // A push from now on posts its wake-up behind this wait on our strand, so none is lost.
            events->wake.expires_after(std::chrono::seconds(15));
            co_await events->wake.async_wait(use_tuple);
            pending = events->take_all();
        }
        if (!pending)
            break;
        out = pending->empty() ? ": keep-alive\n\n" : std::move(*pending);
    }
    state->events->unsubscribe(token);
}

// The first refusal a request meets, judged on its header alone; nullopt when it may go on.
std::optional<Response> refuse(const HttpServer::State& state, const Request& req,
                               std::string_view path) {
    if (!host_allowed(state, req[http::field::host]))
        return text_response(req, http::status::forbidden, "Forbidden: unknown host\n");
    if (path.starts_with("/api/"))
        return refuse_api(state, req, path);
    return std::nullopt;
}

// 413 or 431 for a request that cannot be read whole.
Response too_large(std::string_view target, bool body) {
    Request req;
    req.version(11);
    const auto status =
        body ? http::status::payload_too_large : http::status::request_header_fields_too_large;
    const char* text = body ? "Request body too large" : "Request headers too large";
    auto res = body && is_v1(target.substr(0, target.find('?')))
                   ? http_api::error(req, static_cast<unsigned>(status), text)
                   : text_response(req, status, std::string(text) + "\n");
    res.keep_alive(false);
    return res;
}

// The answer to a request whose header was read, when it is refused before its body is read:
// by refuse(), or for a declared body past the limit.
std::optional<Response> refuse_before_body(const HttpServer::State& state,
                                           const http::request_parser<http::string_body>& parser) {
    std::optional<Response> res;
    const Request& head = parser.get();
    const std::string_view target(head.target().data(), head.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (auto refused = refuse(state, head, path)) {
        res = std::move(*refused);
    } else if (const auto length = parser.content_length();
               length && *length > state.options.max_body_bytes) {
        res = too_large(target, true);
    }
    if (res && !parser.is_done())
        // The body was not read, so the connection cannot carry another request.
        res->keep_alive(false);
    return res;
}

asio::awaitable<void> session(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    struct Slot {
        HttpServer::State& state;
        ~Slot() { --state.connections; }
    } slot{*state};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        // The body's size is judged after the header's checks, so that a foreign request is
        // refused as such, not for its size, and before any of its body is read.
        parser.body_limit(boost::none);
        stream.expires_after(std::chrono::minutes(2));
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec == http::error::header_limit) {
            auto res = too_large({}, false);
            forbid_framing(res);
            co_await http::async_write(stream, res, use_tuple);
            break;
        }
        if (ec)
            break;
        std::optional<Response> res = refuse_before_body(*state, parser);
        if (!res && !parser.is_done()) {
            // A client that waits for leave to send its body (curl does past 1 MiB) gets it now.
            if (util::ascii_lower(parser.get()[http::field::expect]) == "100-continue") {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                auto [continue_ec, written] = co_await http::async_write(stream, go_on, use_tuple);
                if (continue_ec)
                    break;
            }
            parser.body_limit(state->options.max_body_bytes);
            auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (body_ec == http::error::body_limit) {
                const auto& target = parser.get().target();
                res = too_large(std::string_view(target.data(), target.size()), true);
            } else if (body_ec) {
                break;
            }
        }
        if (!res) {
            const Request& req = parser.get();
            const std::string_view target(req.target().data(), req.target().size());
            const std::string_view path = target.substr(0, target.find('?'));
            if (is_v1(path)) {
                auto call = http_api::handle({state->bridge->db(), state->waiters}, req);
                res = co_await std::move(call);
            } else if (path == "/api/events" && req.method() == http::verb::get) {
                auto stream_events = serve_events(state, stream, req);
                co_await std::move(stream_events);
                break;
            } else if (path.starts_with("/api/invoke/")) {
                auto call =
                    invoke(*state, req, path.substr(std::string_view("/api/invoke/").size()));
                res = co_await std::move(call);
            } else if (path.starts_with("/api/")) {
                res = text_response(req, http::status::not_found, "Not found\n");
            } else {
                res = serve_file(*state, req, path);
            }
        }
        forbid_framing(*res);
        const bool keep_alive = res->keep_alive();
        // A wait may have outlasted the deadline set for reading the request.
        stream.expires_after(std::chrono::seconds(30));
        auto [write_ec, written] = co_await http::async_write(stream, *res, use_tuple);
        if (write_ec || !keep_alive)
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Past the cap a connection gets a short answer and is closed; the answer fits in the socket's
// buffer, so this lasts no longer than one write.
asio::awaitable<void> refuse_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    Request req;
    req.version(11);
    auto res = text_response(req, http::status::service_unavailable,
                             "Too many connections, try again later\n");
    res.set(http::field::retry_after, "1");
    res.keep_alive(false);
    forbid_framing(res);
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, res, use_tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
    for (;;) {
        // Each connection on a strand of its own: the SSE writer and its wake-ups meet there.
        asio::any_io_executor strand = asio::make_strand(state->acceptor.get_executor());
        auto [ec, socket] = co_await state->acceptor.async_accept(strand, use_tuple);
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open())
            co_return;
        if (!ec)
            util::close_on_exec(socket.native_handle());
        if (ec) {
            // Out of descriptors, say: pause instead of spinning on the same failure.
            asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (state->connections.load() >= state->options.max_connections) {
            asio::co_spawn(strand, refuse_connection(std::move(socket)), asio::detached);
            continue;
        }
        ++state->connections;
        asio::co_spawn(strand, session(state, std::move(socket)), asio::detached);
    }
}

} // namespace

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::shared_ptr<HttpServer>, std::string>
HttpServer::start(asio::any_io_executor executor, HttpOptions options,
                  std::shared_ptr<Bridge> bridge, std::shared_ptr<EventBus> events,
                  PageFiles page) {
    auto state = std::make_shared<State>(executor, std::move(options), std::move(bridge),
                                         std::move(events), std::move(page));
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    const auto results =
        resolver.resolve(state->options.host, std::to_string(state->options.port), ec);
    if (ec)
        return std::unexpected(ec.message());
    if (results.empty())
        return std::unexpected(std::string("could not resolve to any address"));
    std::string last_error;
    for (const auto& entry : results) {
        tcp::acceptor& acceptor = state->acceptor;
        boost::system::error_code bind_ec;
        acceptor.open(entry.endpoint().protocol(), bind_ec);
        if (!bind_ec)
            util::close_on_exec(acceptor.native_handle());
        if (!bind_ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), bind_ec);
        if (!bind_ec)
            acceptor.bind(entry.endpoint(), bind_ec);
        if (!bind_ec)
            acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
        if (!bind_ec) {
            state->endpoint = acceptor.local_endpoint();
            break;
        }
        last_error = bind_ec.message();
        acceptor.close(bind_ec);
    }
    if (!state->acceptor.is_open())
        return std::unexpected(last_error);

    const auto address = state->endpoint.address();
    state->loopback_only = address.is_loopback();
    const std::string port = std::to_string(state->endpoint.port());
    state->allowed_hosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port,
                            util::ascii_lower(state->options.host) + ":" + port};
    if (!state->loopback_only) {
        // Reachable from other machines: nothing of the API without the token.
        if (!state->api_token) {
            state->api_token = util::new_uuid() + util::new_uuid();
            std::erase(*state->api_token, '-');
        }
        log::lib().warn("The HTTP server listens on {}, which is not a loopback address; its API "
                        "asks for the token",
                        address.to_string());
        boost::system::error_code host_ec;
        const auto name = asio::ip::host_name(host_ec);
        if (!host_ec)
            state->allowed_hosts.push_back(util::ascii_lower(name) + ":" + port);
    }
    asio::co_spawn(executor, accept_loop(state), asio::detached);
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

const std::optional<std::string>& HttpServer::api_token() const { return state_->api_token; }

std::size_t HttpServer::open_connections() const {
    return state_->connections.load();
}

tcp::endpoint HttpServer::local_endpoint() const {
    return state_->endpoint;
}

void HttpServer::stop() {
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

} // namespace quillmere::app
