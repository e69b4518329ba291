// Inside the update module: the steps an update is made of, shared between the files that hold
// them (manifest.cpp, download.cpp, install.cpp) and the entry points in update.cpp.
#pragma once

#include "update/update.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::update::detail {

// ---- manifest.cpp ----

// What the manifest offers this platform: the version, its package and the package's signature.
struct Release {
    std::string version;
    std::string url;
    std::string signature;
};

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// A key is given either as the key line itself or as a whole .pub file in base64 (the form
// release tooling publishes).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The release agrees with what its signature vouches for, and is newer than the running one.
std::expected<void, std::string>
agrees_with_signature(std::string_view comment, const Release& release, const Config& config);

// The newer release the manifest offers, once its signed comment names that version and the
// package's file name; nullopt when nothing is newer.
std::expected<std::optional<Release>, std::string> check_now(const Config& config);

// ---- download.cpp ----

struct Response {
    long status = 0;
    std::string body;
};

// What one GET may take: `what` names the body in the refusal of one past `max_bytes`.
struct Bounds {
    std::string_view what;
    std::size_t max_bytes;
    std::chrono::seconds total_time;
};

// One GET, blocking the calling thread. Only HTTPS is spoken, also across redirects, so a
// manifest cannot point the download at a local file or a plain-text server.
std::expected<Response, std::string> http_get(const std::string& url, const char* accept,
                                              const std::filesystem::path& ca_file,
                                              const Bounds& bounds,
                                              const std::function<void(int)>* progress);

// ---- install.cpp ----

// The file to replace: the configured target, or the running program; links followed to it.
std::expected<std::filesystem::path, std::string>
resolve_target(const std::filesystem::path& configured);

// Writes the verified package beside the target and renames it over the target, so that the
// target is at every moment either the whole old program or the whole new one.
// restart() starts the target installed last.
std::expected<void, std::string> install(std::string_view package,
                                         const std::filesystem::path& target);

} // namespace quillmere::update::detail
