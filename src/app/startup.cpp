// Command line, data directory and listen addresses.
#include "app/startup.hpp"

#include "util/build_info.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace quillmere::app {
namespace {

// Reads the whole text as an unsigned number; from_chars takes no sign for an unsigned type, so
// "+25", "-25", "", "80x" and "70000" all give nothing, while "0" and "8025" pass.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

// The last colon splits host from port, so the colons of an IPv6 address stay in the host:
// "[::1]:1025" gives host "::1" and port 1025, and unbracketed "::1:25" gives host "::1" and port
// 25. A leading colon (":25"), an empty bracket pair ("[]:25") or a bad port is refused.
std::expected<HostPort, std::string> parse_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::unexpected("\"" + std::string(text) + "\" is not HOST:PORT");
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    const auto port = parse_port(text.substr(colon + 1));
    if (host.empty() || !port)
        return std::unexpected("\"" + std::string(text) + "\" is not HOST:PORT");
    return HostPort{std::string(host), *port};
}

// Arguments are read left to right and a repeated option overwrites the earlier one. The first bad
// argument ends the parse with its error, so nothing after it is looked at.
std::expected<Options, std::string> parse_command_line(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value it returns, so the loop never reads that value as an option of
        // its own; a value-taking option in last place is an error.
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= argc)
                return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.show_help = true;
        } else if (arg == "--version" || arg == "-V") {
            options.show_version = true;
        } else if (arg == "--headless") {
            options.headless_requested = true;
        } else if (arg == "--http" || arg == "--smtp" || arg == "--smtp-starttls" ||
                   arg == "--smtps") {
            auto text = value();
            if (!text)
                return std::unexpected(text.error());
            auto address = parse_host_port(*text);
            if (!address)
                return std::unexpected(std::string(arg) + ": " + address.error());
            if (arg == "--http")
                options.http = *address;
            else if (arg == "--smtp")
                options.smtp = *address;
            else if (arg == "--smtp-starttls")
                options.smtp_starttls = *address;
            else
                options.smtps = *address;
        } else if (arg == "--max-messages") {
            auto text = value();
            if (!text)
                return std::unexpected(text.error());
            // A signed type, so from_chars accepts "-5"; the count < 0 check refuses it. "0"
            // passes and means no limit.
            std::int64_t count = 0;
            const auto [end, ec] =
                std::from_chars(text->data(), text->data() + text->size(), count);
            if (text->empty() || ec != std::errc() || end != text->data() + text->size() ||
                count < 0)
                return std::unexpected("--max-messages: \"" + std::string(*text) +
                                       "\" is not a whole number");
            options.max_messages = count;
        } else if (arg == "--api-token") {
            auto text = value();
            if (!text)
                return std::unexpected(text.error());
            // Sent in a header: only what a header carries plainly, and enough of it to guess.
            const bool printable = std::all_of(text->begin(), text->end(), [](char c) {
                return c > 0x20 && c < 0x7f;
            });
            if (text->size() < 16 || !printable)
                return std::unexpected(std::string("--api-token needs 16 or more printable "
                                                   "characters without spaces"));
            options.api_token = std::string(*text);
        } else if (arg == "--data-dir") {
            auto text = value();
            if (!text)
                return std::unexpected(text.error());
            if (text->empty())
                return std::unexpected("--data-dir needs a directory");
            options.data_dir = std::filesystem::path(*text);
        } else {
            return std::unexpected("unknown option " + std::string(arg));
        }
    }
    return options;
}

// Unset and empty variables both read as "", so an empty QUILLMERE_DATA_DIR or HOME counts as
// absent and the next source is tried.
std::expected<std::filesystem::path, std::string> resolve_data_dir(const Options& options) {
    if (options.data_dir)
        return *options.data_dir;
    auto env = [](const char* name) -> std::string_view {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    if (!env("QUILLMERE_DATA_DIR").empty())
        return std::filesystem::path(env("QUILLMERE_DATA_DIR"));
    const std::string app_id(build_info::app_id);
    // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (const auto xdg = env("XDG_DATA_HOME"); !xdg.empty() && xdg.starts_with('/'))
        return std::filesystem::path(xdg) / app_id;
    if (const auto home = env("HOME"); !home.empty())
        return std::filesystem::path(home) / ".local" / "share" / app_id;
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
}

// Only one leading "+" is removed before the digit check: "+8025" gives 8025, "+-1" or "++1" gives
// fallback, and "99999" passes the digit check but parse_port refuses it, so it also gives
// fallback.
std::uint16_t parse_port_setting(std::string_view text, std::uint16_t fallback) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // from_chars would also take a second sign; only digits may remain.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return fallback;
    return parse_port(text).value_or(fallback);
}

// A stored setting replaces the default only when its key is present and readable; an unusable
// smtp_port text falls back to 1025.
HostPort smtp_address(db::Database& db, const Options& options) {
    if (options.smtp)
        return *options.smtp;
    HostPort address{"127.0.0.1", 1025};
    if (auto host = db.get_setting("smtp_host"); host && *host)
        address.host = **host;
    if (auto port = db.get_setting("smtp_port"); port && *port)
        address.port = parse_port_setting(**port);
    return address;
}

// The TLS listeners take their host from the smtp_host setting even when --smtp overrides the main
// address, so --smtp alone does not move them.
SmtpAddresses smtp_addresses(db::Database& db, const Options& options) {
    SmtpAddresses addresses{smtp_address(db, options), std::nullopt, std::nullopt};
    std::string host = "127.0.0.1";
    if (auto stored = db.get_setting("smtp_host"); stored && *stored)
        host = **stored;
    // A stored port that is missing or does not parse gives that listener's default, not 0; only a
    // stored "0" (or "+0") turns it off. For example, "abc" for smtp_starttls_port yields 1587.
    const auto stored_port = [&](const char* key, std::uint16_t fallback) {
        auto text = db.get_setting(key);
        return text && *text ? parse_port_setting(**text, fallback) : fallback;
    };
    // An option given on the command line always turns its listener on, whatever the stored port
    // says.
    if (options.smtp_starttls)
        addresses.starttls = *options.smtp_starttls;
    else if (const auto port = stored_port("smtp_starttls_port", 1587); port != 0)
        addresses.starttls = HostPort{host, port};
    if (options.smtps)
        addresses.tls = *options.smtps;
    else if (const auto port = stored_port("smtps_port", 1465); port != 0)
        addresses.tls = HostPort{host, port};
    return addresses;
}

// Brackets keep an IPv6 address's colons apart from the port's, so "[::1]:1025" can be read back
// by parse_host_port.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

} // namespace quillmere::app
