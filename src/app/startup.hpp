// The pieces of start-up that decide things: command line, data directory, listen addresses.
#pragma once

#include "db/database.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere::app {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

struct Options {
    bool show_help = false;
    bool show_version = false;
    bool headless_requested = false;
    HostPort http{"127.0.0.1", 8025};
    std::optional<HostPort> smtp;
    // --smtp-starttls, --smtps: the TLS listeners for this run only.
    std::optional<HostPort> smtp_starttls;
    std::optional<HostPort> smtps;
    std::optional<std::filesystem::path> data_dir;
    // --max-messages: replaces the retention_max_emails setting for this run (0: no limit).
    std::optional<std::int64_t> max_messages;
    // --api-token: what the HTTP API asks for as "Authorization: Bearer".
    std::optional<std::string> api_token;
};

// Fails with a text naming the bad option.
std::expected<Options, std::string> parse_command_line(int argc, char** argv);

// "HOST:PORT", "[v6]:PORT"; the port 0 to 65535.
std::expected<HostPort, std::string> parse_host_port(std::string_view text);

// --data-dir, else QUILLMERE_DATA_DIR, else $XDG_DATA_HOME/<app id>, else
// ~/.local/share/<app id>. Fails when none of them can be formed.
std::expected<std::filesystem::path, std::string> resolve_data_dir(const Options& options);

// A stored port text: digits with at most one leading "+", up to 65535; anything else `fallback`.
std::uint16_t parse_port_setting(std::string_view text, std::uint16_t fallback = 1025);

// --smtp when given, else the stored smtp_host (as stored) and smtp_port.
HostPort smtp_address(db::Database& db, const Options& options);

// The capture server's addresses: the main one, and the STARTTLS and implicit-TLS ones unless
// turned off (their port setting 0). A TLS listener comes from its option when given, else from
// the smtp_host setting and its port setting (smtp_starttls_port 1587, smtps_port 1465).
struct SmtpAddresses {
    HostPort main;
    std::optional<HostPort> starttls;
    std::optional<HostPort> tls;
};
SmtpAddresses smtp_addresses(db::Database& db, const Options& options);

// "127.0.0.1:1025", "[::1]:1025".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace quillmere::app
