// Signed self-update: finds a newer release in the release manifest, downloads its package,
// verifies its minisign signature and puts it in place of the installed executable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::update {

struct Config {
    std::string endpoint;   // https://.../releases/update.json
    std::string public_key; // minisign public key: its key line, or the whole .pub file in base64
    std::string current_version; // the running version, e.g. "1.0.2"
    std::string platform;        // the manifest's platform key for this build, e.g. "linux-x86_64"
    std::filesystem::path ca_file; // certificates to trust instead of the system's store when set
    std::filesystem::path target;  // the executable to replace; empty: the running one
    // Larger manifests and packages are refused as they arrive; each request ends after its time
    // in all (a slow but steady server cannot hold a command for ever).
    std::size_t max_manifest_bytes = 1024 * 1024;
    std::size_t max_package_bytes = 256 * 1024 * 1024;
    std::chrono::seconds manifest_time = std::chrono::seconds(60);
    std::chrono::seconds package_time = std::chrono::minutes(15);
};

// What a release's signature vouches for besides the package's bytes: minisign's trusted comment
// names the version and the package's file name, "version:1.0.3 file:quillmere-1.0.3-linux-x86_64"
// (words apart by spaces or tabs, in any order; other words, such as minisign's own "timestamp:"
// and "hashed", are ignored). Only the signed comment says which version a package is: the
// manifest's "version" and the file name of its "url" must agree with it.
struct SignedRelease {
    std::string version;
    std::string file;
};

// Reads a trusted comment of the form above; an error text when it does not name exactly one
// version (a semantic version) and one file.
std::expected<SignedRelease, std::string> parse_release_comment(std::string_view comment);

// The build-time endpoint and key, this build's version and platform. The environment variables
// QUILLMERE_UPDATE_ENDPOINT and QUILLMERE_UPDATE_CA_FILE replace the endpoint and the trusted
// certificates (for tests against a local release server); the key cannot be replaced, so a
// package is installed only when it is signed with the key built into the program.
Config default_config();

// Whether `offered` comes after `running` in semantic-version order (build metadata ignored,
// a pre-release before its release); an error text when either is not a semantic version.
std::expected<bool, std::string> is_newer(std::string_view offered, std::string_view running);

// Checks `data` against a minisign signature (the .minisig file's text, or that text in base64)
// made with `public_key` (the key line of a .pub file, or the whole .pub file in base64). Both the
// legacy ("Ed") and the pre-hashed ("ED") algorithms are accepted; the key id must match and the
// trusted comment must carry a valid global signature. Gives the trusted comment, now vouched for.
std::expected<std::string, std::string>
verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);

// Fetches the manifest: the newer version's text, nullopt when there is none (also for a 204
// reply), or an error text. A newer version is offered only when the signature's trusted comment,
// checked against the key, names that version and the package's file name. The request runs on a
// thread of its own; the caller is resumed on its executor.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
check_for_update(Config config);

// Checks again (error "No update available" when nothing is newer), downloads the package, calls
// `progress` with the whole percentage received (0 to 100, possibly repeated) after every chunk
// when the server sent the total size, verifies the signature and only then replaces the target
// atomically. `progress` is called on the download thread, never after completion. A failure
// leaves the installed executable untouched and says why.
boost::asio::awaitable<std::expected<void, std::string>>
download_and_install(Config config, std::function<void(int)> progress);

// Replaces this process with the executable installed by the last successful
// download_and_install (or this process's own executable when there was none), with the same
// arguments. Returns only on failure, with the reason.
std::string restart();

} // namespace quillmere::update
