// Link destinations, download names and the autostart entry of the desktop window.
#include "app/desktop/files.hpp"

#include "util/ascii.hpp"
#include "util/build_info.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace quillmere::app::desktop {
namespace {

using util::starts_with_ignoring_case;

// "quillmere://app" followed by the end, a path, a query or a fragment: "quillmere://app.evil/"
// and "quillmere://app@evil/" are other hosts.
bool is_app_uri(std::string_view uri) {
    if (!starts_with_ignoring_case(uri, app_origin))
        return false;
    const auto rest = uri.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Desktop entry Exec quoting: reserved characters put the argument in double quotes, inside
// which ", `, $ and \ are escaped with a backslash; a literal % is written %%.
std::string exec_argument(const std::string& path) {
    std::string escaped;
    bool quote = false;
    for (char c : path) {
        if (c == '%') {
            escaped += "%%";
            continue;
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            escaped += '\\';
            quote = true;
        }
        if (std::string_view(" \t\n'><~|&;*?#()").find(c) != std::string_view::npos)
            quote = true;
        escaped += c;
    }
    if (!quote)
        return escaped;
    // Inside quotes the desktop entry's own string escaping applies on top: a backslash is doubled.
    std::string doubled;
    for (char c : escaped) {
        if (c == '\\')
            doubled += '\\';
        doubled += c;
    }
    return "\"" + doubled + "\"";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field name as a mail program reads it: percent escapes decoded, ASCII case folded. A broken
// escape is left as it is, which then matches no kept name.
std::string field_name(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        }
        name += util::ascii_lower(c);
    }
    return name;
}

} // namespace

std::string safe_mailto(std::string_view uri) {
    constexpr std::string_view scheme = "mailto:";
    if (!starts_with_ignoring_case(uri, scheme))
        return std::string(uri);
    std::string_view rest = uri.substr(scheme.size());
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    std::string out = std::string(scheme) + std::string(rest.substr(0, question));
    if (question == std::string_view::npos)
        return out;
    std::string_view query = rest.substr(question + 1);
    char separator = '?';
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view field = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const auto equals = field.find('=');
        const std::string name = field_name(field.substr(0, equals));
        if (name != "subject" && name != "body" && name != "cc" && name != "bcc")
            continue;
        out += separator;
        out += name;
        out += '=';
        // A second "?" is no separator in the URI syntax, but a lenient mail program may take it
        // for one and find "attach=" after it: kept values carry it encoded.
        if (equals != std::string_view::npos)
            for (char c : field.substr(equals + 1))
                out += c == '?' ? std::string_view("%3F") : std::string_view(&c, 1);
        separator = '&';
    }
    return out;
}

Destination classify_uri(std::string_view uri) {
    if (is_app_uri(uri))
        return Destination::app;
    // Blobs the page made itself (the .eml export) carry the page's origin after "blob:".
    if (starts_with_ignoring_case(uri, "blob:") && is_app_uri(uri.substr(5)))
        return Destination::app;
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
        if (starts_with_ignoring_case(uri, scheme))
            return Destination::external;
    return Destination::drop;
}

std::string safe_file_name(std::string_view suggested) {
    std::string name;
    for (char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        name += (c == '/' || c == '\\') ? '_' : c;
    }
    const auto first = name.find_first_not_of(". ");
    name.erase(0, first == std::string::npos ? name.size() : first);
    const auto last = name.find_last_not_of(' ');
    name.erase(last == std::string::npos ? 0 : last + 1);
    if (name.empty())
        return "download";
    if (name.size() > 255) {
        // Keep a short extension so that the file still opens with the right program.
        const auto dot = name.rfind('.');
        std::string_view extension;
        if (dot != std::string::npos && name.size() - dot <= 16)
            extension = std::string_view(name).substr(dot);
        std::string cut(cut_utf8(name, 255 - extension.size()));
        cut += extension;
        name = std::move(cut);
    }
    return name;
}

std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name) {
    std::error_code error;
    auto candidate = dir / std::string(name);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
        return candidate;
    std::string stem(name);
    std::string extension;
    const auto dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        extension = stem.substr(dot);
        stem.erase(dot);
    }
    for (unsigned n = 1;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")" + extension;
        candidate = dir / (std::string(cut_utf8(stem, 255 - suffix.size())) + suffix);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
            return candidate;
    }
}

std::string autostart_entry(const std::filesystem::path& executable) {
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n";
    entry += "Name=" + std::string(build_info::display_name) + "\n";
    entry += "Comment=" + std::string(build_info::description) + "\n";
    entry += "Exec=" + exec_argument(executable.string()) + "\n";
    entry += "Icon=" + std::string(build_info::app_id) + "\n";
    entry += "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

std::expected<std::filesystem::path, std::string>
write_autostart_entry(const std::filesystem::path& config_dir,
                      const std::filesystem::path& executable) {
    const auto dir = config_dir / "autostart";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(dir.string() + ": " + error.message());
    const auto path = dir / (std::string(build_info::app_id) + ".desktop");
    // Written beside and renamed into place, so a session starting meanwhile never reads half.
    const auto temporary = dir / ("." + std::string(build_info::app_id) + ".desktop.tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << autostart_entry(executable);
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return std::unexpected(temporary.string() + ": could not be written");
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(path.string() + ": " + error.message());
    }
    return path;
}

} // namespace quillmere::app::desktop
