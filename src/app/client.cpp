// `quillmere wait|list|purge`: one HTTP request to /api/v1 with libcurl, the answer printed.
#include "app/client.hpp"

#include "util/json.hpp"

#include <curl/curl.h>

#include <charconv>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::app {
namespace {

// Printed to stdout for --help and to stderr after each usage mistake.
constexpr const char* client_usage =
    "Usage: quillmere wait [QUERY] [--timeout S] [--since ID|UNIX] [--json | --links]\n"
    "       quillmere list [QUERY] [--limit N] [--json]\n"
    "       quillmere purge [QUERY]\n"
    "\n"
    "Talks to a running Quillmere.\n"
    "  wait    waits until a stored message matches QUERY and prints it (exit 1 after the\n"
    "          time-out, default 30 s); --links prints its links, one a line; --json the record\n"
    "  list    prints the matching messages, newest first (default at most 50)\n"
    "  purge   deletes the matching messages (all of them without QUERY)\n"
    "\n"
    "Common options:\n"
    "  --url URL      the instance (default http://127.0.0.1:8025)\n"
    "  --token TOKEN  its API token, when it asks for one (also QUILLMERE_API_TOKEN)\n"
    "\n"
    "QUERY uses the search syntax: words, \"phrases\", from: to: subject: is:read is:unread\n"
    "has:attachment has:link inbox: after: before: (2024-05-01, 10m, 2h), - to negate.\n";

// Values are kept as the user typed them: only the timeout is checked here, and only for wait;
// since and limit go to the server as they are.
struct Options {
    std::string command;
    std::string query;
    std::string url = "http://127.0.0.1:8025";
    std::string token;
    std::string timeout = "30";
    std::string since;
    std::string limit = "50";
    bool json = false;
    bool links = false;
};

// Prefixes the text with the program name, so the callers' texts begin with the subcommand
// ("quillmere wait: ..."); 2 is the exit status for a usage mistake.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "quillmere %s\n\n%s", text.c_str(), client_usage);
    return 2;
}

// The status stays 0 unless libcurl reports a response code.
struct Reply {
    long status = 0;
    std::string body;
};

// libcurl's write callback; returning anything other than size * count would make libcurl abort
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Percent-encodes one query value; when libcurl returns null the value becomes empty.
std::string escape(CURL* curl, const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(curl, text.data(), static_cast<int>(text.size())), curl_free);
    return escaped ? escaped.get() : std::string();
}

// Builds the URL, runs one request and reports only transport failures as errors; any HTTP status,
// 4xx and 5xx included, comes back as a Reply for the caller to judge. Parameters with an empty
// value are left out, so options not given are never sent. For example, query "from:a b", no since
// and timeout "30" give "?query=from%3Aa%20b&timeout=30".
std::expected<Reply, std::string> request(const Options& options, const char* method,
                                          const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& params,
                                          long timeout_seconds) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected(std::string("could not start libcurl"));
    std::string url = options.url;
    while (url.ends_with('/'))
        url.pop_back();
    url += path;
    char separator = '?';
    for (const auto& [name, value] : params) {
        if (value.empty())
            continue;
        url += separator + name + "=" + escape(curl.get(), value);
        separator = '&';
    }
    Reply reply;
    // Without a token the list stays null, and libcurl then sends no extra headers; the list must
    // outlive curl_easy_perform, which it does by living to the end of the function.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    if (!options.token.empty())
        headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + options.token).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Sets the verb, so the same path serves GET for list and wait and DELETE for purge.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    // A limit on the whole transfer, not only on connecting.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
    // Keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    if (const CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
        return std::unexpected(url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// The API's error text, or the body as it came.
std::string error_text(const Reply& reply) {
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an
    // object, so the raw body is shown instead.
    auto body = util::Json::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
        return body["error"].get<std::string>();
    return "HTTP " + std::to_string(reply.status) + ": " + reply.body;
}

// Formats in UTC; a record without received_at prints as 1970-01-01T00:00:00Z.
std::string iso_time(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Items that are not strings are skipped, and a value that is not an array gives an empty string.
std::string joined(const util::Json& list) {
    std::string out;
    if (!list.is_array())
        return out;
    for (const auto& item : list)
        if (item.is_string())
            out += (out.empty() ? "" : ", ") + item.get<std::string>();
    return out;
}

// A missing key or a value that is not a string gives an empty string.
std::string text_of(const util::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void print_message(const util::Json& m) {
    const auto from = m.value("from", util::Json::object());
    const std::string name = text_of(from, "name");
    const std::string address = text_of(from, "address");
    // The sender is "Name <address>", or the bare address when there is no name.
    std::printf("Id: %s\nFrom: %s\nTo: %s\n", text_of(m, "id").c_str(),
                (name.empty() ? address : name + " <" + address + ">").c_str(),
                joined(m.value("to", util::Json::array())).c_str());
    // The Cc line appears only when there is at least one Cc address.
    if (const auto cc = joined(m.value("cc", util::Json::array())); !cc.empty())
        std::printf("Cc: %s\n", cc.c_str());
    std::printf("Subject: %s\nDate: %s\n\n%s\n", text_of(m, "subject").c_str(),
                iso_time(m.value("received_at", std::int64_t{0})).c_str(),
                text_of(m, "text_body").c_str());
}

int run(const Options& options) {
    if (options.command == "wait") {
        double seconds = 0;
        // The whole text must be a number: "30s" and "-5" are refused, while "1.5" is accepted.
        const auto [end, ec] = std::from_chars(
            options.timeout.data(), options.timeout.data() + options.timeout.size(), seconds);
        if (ec != std::errc() || end != options.timeout.data() + options.timeout.size() ||
            seconds < 0)
            return usage_error("wait: --timeout takes a number of seconds");
        auto reply = request(options, "GET", "/api/v1/messages/wait",
                             {{"query", options.query},
                              {"since", options.since},
                              {"timeout", options.timeout}},
                             static_cast<long>(seconds) + 30);
        if (!reply) {
            std::fprintf(stderr, "quillmere wait: %s\n", reply.error().c_str());
            return 2;
        }
        // 408 is a wait that ran out of time; it exits 1, apart from every other failure, which
        // exits 2.
        if (reply->status == 408) {
            std::fprintf(stderr, "quillmere wait: %s\n", error_text(*reply).c_str());
            return 1;
        }
        if (reply->status != 200) {
            std::fprintf(stderr, "quillmere wait: %s\n", error_text(*reply).c_str());
            return 2;
        }
        const auto message = util::Json::parse(reply->body, nullptr, false);
        if (!message.is_object()) {
            std::fprintf(stderr, "quillmere wait: the answer is not a message\n");
            return 2;
        }
        if (options.json) {
            std::printf("%s\n", util::dump_json(message).c_str());
        } else if (options.links) {
            // One URL per entry of "links"; an entry without a string "url" prints an empty line.
            for (const auto& link : message.value("links", util::Json::array()))
                std::printf("%s\n", text_of(link, "url").c_str());
        } else {
            print_message(message);
        }
        return 0;
    }
    const bool list = options.command == "list";
    // list has 60 s; purge gets 300 s, since deleting many messages may take longer.
    auto reply = list ? request(options, "GET", "/api/v1/messages",
                                {{"query", options.query}, {"limit", options.limit}}, 60)
                      : request(options, "DELETE", "/api/v1/messages",
                                {{"query", options.query}}, 300);
    // A transport failure and any status other than 200 both exit 2, with the API's error text
    // when there is one.
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "quillmere %s: %s\n", options.command.c_str(),
                     reply ? error_text(*reply).c_str() : reply.error().c_str());
        return 2;
    }
    const auto body = util::Json::parse(reply->body, nullptr, false);
    if (!body.is_object()) {
        std::fprintf(stderr, "quillmere %s: the answer is not JSON\n", options.command.c_str());
        return 2;
    }
    if (!list) {
        // A missing "deleted" counts as 0, and 1 is the only count printed without a plural "s".
        const auto deleted = body.value("deleted", std::int64_t{0});
        std::printf("Deleted %lld message%s\n", static_cast<long long>(deleted),
                    deleted == 1 ? "" : "s");
        return 0;
    }
    if (options.json) {
        std::printf("%s\n", util::dump_json(body).c_str());
        return 0;
    }
    // One line per message: id, UTC time, sender address and subject, separated by two spaces.
    for (const auto& m : body.value("messages", util::Json::array()))
        std::printf("%s  %s  %s  %s\n", text_of(m, "id").c_str(),
                    iso_time(m.value("received_at", std::int64_t{0})).c_str(),
                    text_of(m, "from_address").c_str(), text_of(m, "subject").c_str());
    return 0;
}

} // namespace

bool is_client_command(std::string_view word) {
    return word == "wait" || word == "list" || word == "purge";
}

// Expects argc >= 2 with argv[1] already accepted by is_client_command; argv[1] is copied without
// a check. The environment token is read first, so --token overrides it.
int run_client(int argc, char** argv) {
    Options options;
    options.command = argv[1];
    if (const char* token = std::getenv("QUILLMERE_API_TOKEN"))
        options.token = token;
    bool have_query = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value; it returns false when the option comes
        // last.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(client_usage, stdout);
            return 0;
        } else if (arg == "--url") {
            ok = value(options.url);
        } else if (arg == "--token") {
            ok = value(options.token);
        } else if (arg == "--timeout" && options.command == "wait") {
            ok = value(options.timeout);
        } else if (arg == "--since" && options.command == "wait") {
            ok = value(options.since);
        } else if (arg == "--limit" && options.command == "list") {
            ok = value(options.limit);
        } else if (arg == "--json" && options.command != "purge") {
            options.json = true;
        } else if (arg == "--links" && options.command == "wait") {
            options.links = true;
        } else if (arg.starts_with("--")) {
            return usage_error(options.command + ": unknown option " + std::string(arg));
        } else if (!have_query) {
            options.query = arg;
            have_query = true;
        } else {
            return usage_error(options.command + ": give the query as one argument, in quotes");
        }
        if (!ok)
            return usage_error(options.command + ": " + std::string(arg) + " needs a value");
    }
    // Only wait accepts both flags, so this check applies to wait alone.
    if (options.json && options.links)
        return usage_error("wait: --json and --links exclude each other");
    // libcurl is set up globally before any easy handle exists and cleaned up once the single
    // request is done.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = run(options);
    curl_global_cleanup();
    return status;
}

} // namespace quillmere::app
