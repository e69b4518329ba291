// /api/v1: each route decodes its request, calls an API command, and encodes the outcome.
#include "app/http_api.hpp"

#include "commands/api.hpp"
#include "util/ascii.hpp"
#include "util/ids.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

namespace quillmere::app::http_api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using commands::api::Problem;

namespace {

// handle strips this many characters from the front of the path without comparing them, and
// routes() prefixes it to each pattern when listing.
constexpr std::string_view prefix = "/api/v1";
// A wait longer than this is a mistake in the test suite rather than a slow mail.
constexpr double max_wait_seconds = 3600;

// Serialises the JSON value and answers through answer, so it gets the same caching and sniffing
// headers as every other reply.
Response json(const Request& req, unsigned status, const util::Json& body) {
    return answer(req, status, util::dump_json(body), "application/json");
}

// Carries a command's Problem over unchanged: its status becomes the HTTP status and its message
// the "error" field.
Response problem(const Request& req, const Problem& p) { return error(req, p.status, p.message); }

// Returns 0 to 15 for a hex digit of either case, else -1; for example 'B' is lowered to 'b' and
// gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = util::ascii_lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one query-string part.
std::string url_decode(std::string_view text) {
    // A '%' is decoded only when two hex digits follow, so "%zz" and a trailing "%4" stay literal;
    // "a%2Fb" gives "a/b". handle also runs path segments through here, so '+' in a path becomes a
    // space too.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

using Params = std::map<std::string, std::string, std::less<>>;

// Splits on '&', skips empty parts and takes the name up to the first '='; a part with no '=' gets
// an empty value, so "a=1&&a=2&b" gives a="1" and b="".
Params parse_params(std::string_view query) {
    Params out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        const auto eq = part.find('=');
        // The first of a repeated parameter counts.
        out.try_emplace(url_decode(part.substr(0, eq)),
                        eq == std::string_view::npos ? std::string()
                                                     : url_decode(part.substr(eq + 1)));
    }
    return out;
}

// Absent gives nullopt, while "name=" gives an empty string; the callers treat both as "use the
// default".
std::optional<std::string> param(const Params& params, std::string_view name) {
    const auto found = params.find(name);
    if (found == params.end())
        return std::nullopt;
    return found->second;
}

// The whole text must be a base-10 integer in [0, max]: "12x", "+5" and "-1" all fail with 400,
// and limit=2000 against a max of 1000 fails too.
std::expected<std::int64_t, Problem> integer_param(const Params& params, std::string_view name,
                                                   std::int64_t fallback, std::int64_t max) {
    const auto text = param(params, name);
    if (!text || text->empty())
        return fallback;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 0 || value > max)
        return std::unexpected(Problem{400, std::string(name) + ": must be a whole number from 0 to " +
                                                std::to_string(max) + ", got \"" + *text + "\""});
    return value;
}

// Keeps empty segments between slashes but yields none for a trailing slash: "/a//b/" gives "",
// "a", "", "b". The results view into the input, so it must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return out;
}

// Parses without exceptions, so bad JSON comes back discarded; arrays, strings and numbers are
// refused along with it.
std::expected<util::Json, Problem> json_body(const Request& req) {
    auto body = util::Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::unexpected(Problem{400, "the body must be a JSON object"});
    return body;
}

// Sends the stored bytes as they are, with a Content-Disposition header only when the command
// supplied one.
Response content(const Request& req, commands::api::Content c) {
    Response res = answer(req, 200, std::move(c.bytes), c.media_type);
    if (!c.disposition.empty())
        res.set(http::field::content_disposition, c.disposition);
    if (c.media_type.starts_with("text/html"))
        // Sanitised already; this keeps a browser that opens it from running or fetching anything
        // but the message's own images.
        res.set("Content-Security-Policy",
                "default-src 'none'; img-src * data:; style-src 'unsafe-inline'; sandbox");
    return res;
}

// A failed outcome becomes its problem; Content goes out as raw bytes and ignores status; any
// other value is JSON with status, which post_inbox sets to 201.
template <typename T> Response encoded(const Request& req, commands::api::Outcome<T>&& outcome,
                                       unsigned status = 200) {
    if (!outcome)
        return problem(req, outcome.error());
    if constexpr (std::is_same_v<T, commands::api::Content>)
        return content(req, std::move(*outcome));
    else
        return json(req, status, *outcome);
}

std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds))
        return std::to_string(static_cast<std::int64_t>(seconds));
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    return text;
}

// Looks at the store, parks until mail is stored or the deadline passes, looks again. The waiter
// is registered before the first look, so a message stored at any moment after that look is
// either seen by it or wakes the waiter: none falls between.
asio::awaitable<Response> wait(Context context, const Request& req, const Params& params) {
    // Checks run in the order query, timeout, since, and the first failure answers, so the store
    // is never searched for a bad request.
    const auto query = commands::api::parse_query(param(params, "query").value_or(""),
                                                  param(params, "inbox"));
    if (!query)
        co_return problem(req, query.error());
    // Seconds may be fractional; "inf" and "nan" parse but are refused by the finiteness and range
    // test.
    double timeout = 30;
    if (const auto text = param(params, "timeout"); text && !text->empty()) {
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), timeout);
        if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(timeout) ||
            timeout < 0 || timeout > max_wait_seconds)
            co_return error(req, 400,
                            "timeout: must be a number of seconds from 0 to " +
                                seconds_text(max_wait_seconds) + ", got \"" + *text + "\"");
    }
    std::optional<search::Since> since;
    if (const auto text = param(params, "since"); text && !text->empty()) {
        auto parsed = commands::api::parse_since(*context.db, *text);
        if (!parsed)
            co_return problem(req, parsed.error());
        since = std::move(*parsed);
    }

    // Measured on the steady clock so that changes to the wall clock neither shorten nor lengthen
    // the wait. A timeout of 0 gives one look, then 408.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    auto waiter = context.waiters->add(co_await asio::this_coro::executor);
    for (;;) {
        // Cleared before each look, so a wake that lands during the look is still set at the check
        // below.
        waiter->woken = false;
        auto found = commands::api::first_match(*context.db, *query, since, util::unix_now());
        if (!found)
            co_return problem(req, found.error());
        if (*found)
            co_return json(req, 200, **found);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // A wake arrived during the look, so look again at once rather than sleep through that
        // message.
        if (waiter->woken)
            continue;
        waiter->timer.expires_at(deadline);
        // as_tuple returns the timer's error code instead of throwing, so a wait that ends for any
        // reason leads back to another look.
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Reached only after a look at or past the deadline found nothing, e.g. "no matching message
    // within 30 s".
    co_return error(req, 408, "no matching message within " + seconds_text(timeout) + " s");
}

// What a request that found its route hands the route's handler.
struct Call {
    // These references point into handle's frame, which stays alive until the handler's awaitable
    // has finished.
    const Context& context;
    const Request& req;
    const Params& params;
    // The decoded path segments after /api/v1: {id} is segments[1], {attachment_id} segments[3].
    const std::vector<std::string_view>& segments;
    // Read once per request so that every command a handler calls sees the same time.
    std::int64_t now;
};

using Handler = asio::awaitable<Response> (*)(const Call&);

// A missing query means the empty query; inbox is handed on as absent or present.
std::expected<search::Query, Problem> message_query(const Params& params) {
    return commands::api::parse_query(param(params, "query").value_or(""), param(params, "inbox"));
}

asio::awaitable<Response> get_messages(const Call& call) {
    auto query = message_query(call.params);
    if (!query)
        co_return problem(call.req, query.error());
    // limit defaults to 50 with a ceiling of 1000; offset defaults to 0 with no ceiling below the
    // int64 range.
    const auto limit = integer_param(call.params, "limit", 50, 1000);
    if (!limit)
        co_return problem(call.req, limit.error());
    const auto offset =
        integer_param(call.params, "offset", 0, std::numeric_limits<std::int64_t>::max());
    if (!offset)
        co_return problem(call.req, offset.error());
    co_return encoded(call.req, commands::api::list_messages(*call.context.db, *query, *limit,
                                                             *offset, call.now));
}

// Uses the same filter as listing but has no limit or offset, so it covers every match.
asio::awaitable<Response> delete_messages(const Call& call) {
    auto query = message_query(call.params);
    if (!query)
        co_return problem(call.req, query.error());
    co_return encoded(call.req, commands::api::delete_messages(*call.context.db, *query, call.now));
}

asio::awaitable<Response> wait_for_message(const Call& call) {
    auto waited = wait(call.context, call.req, call.params);
    co_return co_await std::move(waited);
}

asio::awaitable<Response> get_message(const Call& call) {
    // The route match guarantees exactly two segments here, so segments[1] always exists.
    co_return encoded(call.req, commands::api::message(*call.context.db, call.segments[1]));
}

asio::awaitable<Response> patch_message(const Call& call) {
    auto body = json_body(call.req);
    if (!body)
        co_return problem(call.req, body.error());
    // Only "read" is examined and it must be a JSON boolean; 1 or "true" is refused, and any other
    // fields are ignored.
    const auto read = body->find("read");
    if (read == body->end() || !read->is_boolean())
        co_return error(call.req, 400, "read: true or false is required");
    co_return encoded(call.req, commands::api::set_read(*call.context.db, call.segments[1],
                                                        read->get<bool>()));
}

asio::awaitable<Response> delete_message(const Call& call) {
    co_return encoded(call.req, commands::api::delete_message(*call.context.db, call.segments[1]));
}

asio::awaitable<Response> get_raw(const Call& call) {
    co_return encoded(call.req, commands::api::raw(*call.context.db, call.segments[1]));
}

asio::awaitable<Response> get_html(const Call& call) {
    co_return encoded(call.req, commands::api::html(*call.context.db, call.segments[1]));
}

asio::awaitable<Response> get_attachment(const Call& call) {
    // The four-segment pattern guarantees segments[3] exists.
    co_return encoded(call.req, commands::api::attachment(*call.context.db, call.segments[1],
                                                          call.segments[3]));
}

asio::awaitable<Response> get_inboxes(const Call& call) {
    co_return encoded(call.req, commands::api::list_inboxes(*call.context.db));
}

asio::awaitable<Response> post_inbox(const Call& call) {
    auto body = json_body(call.req);
    if (!body)
        co_return problem(call.req, body.error());
    // name is required and address optional; a missing address reaches create_inbox as an empty
    // string.
    const auto name = body->find("name");
    const auto address = body->find("address");
    if (name == body->end() || !name->is_string())
        co_return error(call.req, 400, "name: a string is required");
    if (address != body->end() && !address->is_string())
        co_return error(call.req, 400, "address: must be a string");
    co_return encoded(call.req,
                      commands::api::create_inbox(
                          *call.context.db, name->get<std::string>(),
                          address == body->end() ? std::string() : address->get<std::string>()),
                      201);
}

asio::awaitable<Response> delete_inbox(const Call& call) {
    co_return encoded(call.req, commands::api::delete_inbox(*call.context.db, call.segments[1]));
}

asio::awaitable<Response> get_stats(const Call& call) {
    co_return encoded(call.req, commands::api::stats(*call.context.db));
}

asio::awaitable<Response> get_openapi(const Call& call) {
    // Served as stored, with no per-request content.
    co_return answer(call.req, 200, std::string(openapi_document()), "application/json");
}

struct Route {
    std::string_view method;
    std::string_view pattern; // segments after /api/v1; {x} matches any one segment
    Handler handler;
};

// Within one pattern, methods are listed in this order in an Allow header: PUT on /messages/abc
// gives "GET, PATCH, DELETE".
constexpr Route route_table[] = {
    {"GET", "/messages", &get_messages},
    {"DELETE", "/messages", &delete_messages},
    {"GET", "/messages/wait", &wait_for_message},
    {"GET", "/messages/{id}", &get_message},
    {"PATCH", "/messages/{id}", &patch_message},
    {"DELETE", "/messages/{id}", &delete_message},
    {"GET", "/messages/{id}/raw", &get_raw},
    {"GET", "/messages/{id}/html", &get_html},
    {"GET", "/messages/{id}/attachments/{attachment_id}", &get_attachment},
    {"GET", "/inboxes", &get_inboxes},
    {"POST", "/inboxes", &post_inbox},
    {"DELETE", "/inboxes/{id}", &delete_inbox},
    {"GET", "/stats", &get_stats},
    {"GET", "/openapi.json", &get_openapi},
};

// Drops the leading '/' of the pattern; lengths must match exactly, and a braced segment matches
// any one segment.
bool matches(std::string_view pattern, const std::vector<std::string_view>& segments) {
    const auto wanted = split_path(pattern.substr(1));
    if (wanted.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].starts_with('{'))
            continue;
        if (wanted[i] != segments[i])
            return false;
    }
    return true;
}

// The route for a method on a path, or else the methods the path allows (none: no such path).
struct Routing {
    const Route* route = nullptr;
    std::string allowed;
};

// The route table decides 404 against 405. Of the patterns that fit the path, only those with
// the most literal segments count, so /messages/wait is never /messages/{id}.
Routing find_route(std::string_view method, const std::vector<std::string_view>& segments) {
    // Counts the pattern's segments minus its placeholders: "/messages/wait" gives 2 and
    // "/messages/{id}" gives 1.
    auto literals = [](std::string_view pattern) {
        return std::count(pattern.begin(), pattern.end(), '/') -
               std::count(pattern.begin(), pattern.end(), '{');
    };
    // Stays -1 when no pattern fits, so the second pass keeps nothing and the path is answered
    // 404.
    std::ptrdiff_t most = -1;
    for (const auto& candidate : route_table)
        if (matches(candidate.pattern, segments))
            most = std::max<std::ptrdiff_t>(most, literals(candidate.pattern));
    Routing routing;
    for (const auto& candidate : route_table) {
        if (!matches(candidate.pattern, segments) || literals(candidate.pattern) != most)
            continue;
        // For DELETE /messages/wait only the wait route has two literals, so the answer is 405
        // with "GET" rather than a call to delete_message.
        if (candidate.method == method)
            routing.route = &candidate;
        else if (routing.allowed.empty())
            routing.allowed = candidate.method;
        else
            routing.allowed += ", " + std::string(candidate.method);
    }
    return routing;
}

} // namespace

// Keep-alive mirrors the request, and prepare_payload sets the length header from the body.
Response answer(const Request& req, unsigned status, std::string body, std::string_view type) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

// Every error body has the one shape {"error": message}.
Response error(const Request& req, unsigned status, std::string message) {
    return json(req, status, util::Json{{"error", std::move(message)}});
}

// Each entry is a method and a full path, e.g. "GET /api/v1/messages/{id}".
std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& route : route_table)
        out.push_back(std::string(route.method) + " " + std::string(prefix) +
                      std::string(route.pattern));
    return out;
}

asio::awaitable<Response> handle(Context context, const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const Params params = parse_params(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    std::vector<std::string> decoded;
    // Empty segments are dropped before decoding, so "/api/v1//messages/" routes like
    // "/api/v1/messages".
    for (auto segment : split_path(path.substr(prefix.size())))
        if (!segment.empty())
            decoded.push_back(url_decode(segment));
    // Views into decoded, which lives in this frame until the handler's awaitable completes.
    const std::vector<std::string_view> segments(decoded.begin(), decoded.end());
    const std::string_view method(req.method_string().data(), req.method_string().size());

    const auto routing = find_route(method, segments);
    if (!routing.route) {
        if (routing.allowed.empty())
            co_return error(req, 404, "no such resource: " + std::string(path));
        auto res =
            error(req, 405, std::string(method) + " is not allowed here; use " + routing.allowed);
        res.set(http::field::allow, routing.allowed);
        co_return res;
    }
    const Call call{context, req, params, segments, util::unix_now()};
    // Awaited here rather than returned, so call and the storage it refers to stay alive while the
    // handler runs.
    auto answered = routing.route->handler(call);
    co_return co_await std::move(answered);
}

} // namespace quillmere::app::http_api
