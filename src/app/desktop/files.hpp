// Decisions of the desktop window that need no display: where a URI may go, what a downloaded
// file is called, and the login item's entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::app::desktop {

// The origin the window's page is served from.
inline constexpr std::string_view app_origin = "quillmere://app";

enum class Destination {
    app,      // the page's own origin (its files and the blobs it creates): stays in the window
    external, // http, https, mailto, tel: handed to the system's default handler
    drop,     // anything else: goes nowhere
};

Destination classify_uri(std::string_view uri);

// What of a mailto: URI goes to the default mail program: its addresses and only the subject,
// body, cc and bcc fields (names matched without case, after percent-decoding, written back in
// lower case). Fields such as attach= or from= are dropped, since some mail programs act on them
// (attaching a local file to the draft, say), and so is any fragment. A "?" inside a kept value is
// written as %3F, so no program can read a field after it. Any other URI comes back unchanged.
std::string safe_mailto(std::string_view uri);

// A downloaded file's name as the page or a received message suggested it, made safe to create
// in the download directory: no path separators, no leading dots, no control characters, at most
// 255 bytes, never empty.
std::string safe_file_name(std::string_view suggested);

// `dir`/`name`, or "stem (n).ext" with the first n that names no existing file.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

// The XDG autostart entry that starts `executable` at login, without arguments.
std::string autostart_entry(const std::filesystem::path& executable);

// Writes `config_dir`/autostart/<app id>.desktop (replacing it whole); returns its path.
std::expected<std::filesystem::path, std::string>
write_autostart_entry(const std::filesystem::path& config_dir,
                      const std::filesystem::path& executable);

} // namespace quillmere::app::desktop
