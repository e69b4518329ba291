// The release manifest and what vouches for it: semantic versions, minisign signatures checked
// with libsodium, and the manifest's offer bound to the version and file its signature names.
#include "update/update.hpp"

#include "update/steps.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmere::update {
namespace {

// ---- semantic versions ----

struct Version {
    // The three core numbers and the pre-release identifiers in order; nothing of the build
    // metadata is kept.
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The semantic-version identifier set of ASCII letters, digits and hyphen; empty input is refused,
// so "1.0.0-" and "1.0.0-a..b" are not versions.
bool identifier_chars(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and "" gives one empty part, which lets the
// callers refuse empty identifiers and empty core numbers.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Metadata is cut at the first '+' before the pre-release is cut at the first '-', so a hyphen
// inside the metadata is not read as a pre-release: "1.2.3-rc.1+b.5" checks "b.5", keeps rc and 1,
// and reads core 1, 2 and 3.
std::optional<Version> parse_version(std::string_view text) {
    // Build metadata never takes part in the ordering, but it must still be well formed.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // A numeric identifier may not start with 0 unless it is just "0": "rc.01" is refused,
            // "rc.0" accepted.
            if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0'))
                return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto part = core[i];
        if (!all_digits(part) || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        // from_chars reports a value past the 64-bit range as an error, so "18446744073709551616"
        // is refused rather than wrapped.
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        if (error != std::errc{} || end != part.data() + part.size())
            return std::nullopt;
    }
    return version;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
int compare_identifiers(const std::string& a, const std::string& b) {
    bool a_numeric = all_digits(a), b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Between two numbers the shorter is smaller, "9" before "10"; equal lengths compare by
        // characters, which matches numeric order, "12" before "13".
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A numeric identifier ranks below an alphanumeric one: "1" comes before "alpha".
    if (a_numeric != b_numeric)
        return a_numeric ? -1 : 1;
    // Alphanumeric identifiers compare by byte value, so upper case sorts first: "RC" before "rc".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Returns -1, 0 or 1. A version without pre-release ranks above the same core with one, so
// 1.0.0-rc.1 < 1.0.0; otherwise identifiers decide pairwise and, when one list is a prefix of the
// other, the longer wins: 1.0.0-alpha < 1.0.0-alpha.1.
int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y)
            return x < y ? -1 : 1;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty())
            return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
        if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    if (a.pre_release.size() == b.pre_release.size())
        return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// ---- minisign ----

void init_sodium() {
    // sodium_init runs once per process, before the first signature check; later calls do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            std::abort(); // no usable random source: nothing in the program can be trusted
    });
}

// Only ASCII space, tab, CR and LF are removed, unlike the Unicode trim of the spam report.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Key and signature files end their lines as the editor that saved them did.
std::optional<std::string> base64_decode(std::string_view text) {
    return util::base64_decode(trim(text));
}

// A CR before each LF is dropped and trailing empty lines removed, so a final newline adds no
// line; empty lines in between remain and are counted.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix, so the comment text starts after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's second line decodes to the algorithm, the key id and the signature; its fourth line
// to the global signature.
struct Signature {
    std::string algorithm;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Takes the four-line signature file as it is, or the whole file base64-encoded, told apart by
// whether the text starts with the untrusted comment prefix.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    std::string file(trim(text));
    if (!file.starts_with(untrusted_prefix)) {
        auto decoded = base64_decode(file);
        if (!decoded)
            return std::unexpected("The update signature is not a minisign signature");
        file = std::move(*decoded);
    }
    auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return std::unexpected("The update signature is not a minisign signature");
    auto line = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The second line must decode to exactly 2 + 8 + 64 bytes and the fourth to 64,
    // crypto_sign_BYTES being 64.
    if (!line || line->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES)
        return std::unexpected("The update signature is not a minisign signature");
    Signature signature;
    // The algorithm is not checked here; verify_signature decides which tags it accepts.
    signature.algorithm = line->substr(0, 2);
    std::memcpy(signature.key_id.data(), line->data() + 2, 8);
    std::memcpy(signature.signature.data(), line->data() + 10, crypto_sign_BYTES);
    // Everything after the prefix, further spaces included, since the global signature covers
    // these exact bytes.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
    return signature;
}

std::string hex_id(const std::array<unsigned char, 8>& id);

// The signature made by `key`, with its trusted comment checked against the global signature
// (which covers the signature and the comment together, so neither can be swapped).
std::expected<Signature, std::string>
verified_signature(std::string_view text, std::string_view public_key, detail::PublicKey& key) {
    init_sodium();
    auto parsed_key = detail::parse_public_key(public_key);
    if (!parsed_key)
        return std::unexpected(parsed_key.error());
    // The parsed key goes back to the caller, which checks the package signature with the same
    // key.
    key = *parsed_key;
    auto sig = parse_signature(text);
    if (!sig)
        return std::unexpected(sig.error());
    // Comparing ids first gives a message naming both keys instead of a bare verification failure.
    if (sig->key_id != key.key_id)
        return std::unexpected(fmt::format("The update was signed with key {}, not with key {}",
                                           hex_id(sig->key_id), hex_id(key.key_id)));
    // The bytes the global signature covers: the 64 signature bytes followed by the comment.
    std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected("The update signature's trusted comment does not verify");
    // Only the comment is proved here; the signed data is not looked at.
    return sig;
}

// The trusted comment of a signature made by `public_key`, before any package is downloaded.
std::expected<std::string, std::string> verified_comment(std::string_view signature,
                                                         std::string_view public_key) {
    detail::PublicKey key;
    auto sig = verified_signature(signature, public_key, key);
    if (!sig)
        return std::unexpected(sig.error());
    return sig->trusted_comment;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
    // minisign prints key ids as the little-endian 64-bit number they are, in upper-case hex
    // without leading zeros (its key files say "minisign public key 5161C06F58E504C").
    std::uint64_t value = 0;
    // Reading from the last byte builds the little-endian number: bytes 01 02 then six zeros give
    // 0x0201, printed "201".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        value = value << 8 | *it;
    return fmt::format("{:X}", value);
}

// ---- manifest ----

// The last segment of the URL's path, as written.
std::string_view file_name_of(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    const auto slash = url.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

} // namespace

namespace detail {

// The decoded file is recognised by its comment line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    // A bare key line decodes straight to the key bytes; for the encoded file, exactly two lines
    // must remain after trailing blanks, and the second is decoded in turn.
    auto decoded = base64_decode(text);
    if (decoded && decoded->starts_with(untrusted_prefix)) {
        auto lines = lines_of(*decoded);
        if (lines.size() != 2)
            return std::unexpected("The update key is not a minisign public key");
        decoded = base64_decode(lines[1]);
    }
    // 2 algorithm bytes "Ed", 8 of key id and 32 of key, crypto_sign_PUBLICKEYBYTES being 32; any
    // other length or tag is refused.
    if (!decoded || decoded->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES ||
        decoded->substr(0, 2) != "Ed")
        return std::unexpected("The update key is not a minisign public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
    std::memcpy(key.key.data(), decoded->data() + 10, key.key.size());
    return key;
}

// Versions are compared as strings, so a signed "1.2.0+b1" against an offered "1.2.0" fails though
// they rank equal; the file must equal the URL's last path segment, and newness is checked again
// with the signed version.
std::expected<void, std::string>
agrees_with_signature(std::string_view comment, const Release& release, const Config& config) {
    auto signed_release = parse_release_comment(comment);
    if (!signed_release)
        return std::unexpected(signed_release.error());
    if (signed_release->version != release.version)
        return std::unexpected(fmt::format("The update is signed as version {}, but the "
                                           "manifest offers version {}",
                                           signed_release->version, release.version));
    if (signed_release->file != file_name_of(release.url))
        return std::unexpected(fmt::format("The update is signed for file {}, but the manifest "
                                           "offers {}",
                                           signed_release->file, release.url));
    auto newer = is_newer(signed_release->version, config.current_version);
    if (!newer)
        return std::unexpected(newer.error());
    if (!*newer)
        return std::unexpected(fmt::format("The update's version {} is not newer than the running "
                                           "version {}",
                                           signed_release->version, config.current_version));
    return {};
}

// Gives an error, no release (nothing newer, or status 204), or a release whose version and file
// the signature's trusted comment confirms; the package itself is not downloaded here.
std::expected<std::optional<Release>, std::string> check_now(const Config& config) {
    if (config.endpoint.empty())
        return std::unexpected("No update endpoint is configured");
    // Refused before any request, so the manifest is only asked for over HTTPS; http_get holds
    // redirects to HTTPS as well.
    if (!config.endpoint.starts_with("https://"))
        return std::unexpected(
            fmt::format("The update endpoint is not an HTTPS address: {}", config.endpoint));
    auto response =
        http_get(config.endpoint, "application/json", config.ca_file,
                 {"manifest", config.max_manifest_bytes, config.manifest_time}, nullptr);
    if (!response)
        return std::unexpected(response.error());
    // Checked before the 2xx range, since an empty 204 body would otherwise fail as not a JSON
    // object.
    if (response->status == 204)
        return std::nullopt;
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("The update server answered with status {}", response->status));

    // No callback, and false asks for a discarded value instead of an exception on malformed JSON.
    auto manifest = util::Json::parse(response->body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::unexpected("The update manifest is not a JSON object");
    // Only string values count: a version given as a JSON number reads as missing.
    auto text = [](const util::Json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text(manifest, "version");
    if (!version)
        return std::unexpected("The update manifest has no version");
    // Both versions are parsed before the entry is looked up, so an unparsable version is an error
    // even in a manifest with no package for this platform.
    auto offered_newer = is_newer(*version, config.current_version);
    if (!offered_newer)
        return std::unexpected(offered_newer.error());

    // A single-platform manifest carries the package at top level.
    const util::Json* entry = &manifest;
    // The top level is the entry when it has a url or a signature; only when it has neither is
    // platforms consulted, keyed by config.platform.
    if (!manifest.contains("url") && !manifest.contains("signature")) {
        auto platforms = manifest.find("platforms");
        if (platforms == manifest.end() || !platforms->is_object())
            return std::unexpected("The update manifest has no platforms");
        auto found = platforms->find(config.platform);
        if (found == platforms->end() || !found->is_object())
            return std::unexpected(
                fmt::format("The update manifest has no entry for platform {}", config.platform));
        entry = &*found;
    }
    auto url = text(*entry, "url");
    auto signature = text(*entry, "signature");
    if (!url)
        return std::unexpected(
            fmt::format("The update manifest has no url for platform {}", config.platform));
    if (!signature)
        return std::unexpected(
            fmt::format("The update manifest has no signature for platform {}", config.platform));
    // Not newer gives no release, but only after the entry is complete: a malformed manifest is an
    // error even when it offers nothing new.
    if (!*offered_newer)
        return std::nullopt;
    Release release{
        .version = std::move(*version), .url = std::move(*url), .signature = std::move(*signature)};
    // The manifest itself is not signed: what it offers counts only once the signed comment says
    // the same, so an old signed package cannot be passed off as a new version.
    auto comment = verified_comment(release.signature, config.public_key);
    if (!comment)
        return std::unexpected(comment.error());
    if (auto bound = agrees_with_signature(*comment, release, config); !bound)
        return std::unexpected(bound.error());
    return release;
}

} // namespace detail

// Both must parse. Equal versions are not newer, and since build metadata is dropped "1.0.0+b2" is
// not newer than "1.0.0+b1".
std::expected<bool, std::string> is_newer(std::string_view offered, std::string_view running) {
    auto a = parse_version(offered);
    if (!a)
        return std::unexpected(fmt::format("Not a semantic version: \"{}\"", offered));
    auto b = parse_version(running);
    if (!b)
        return std::unexpected(fmt::format("Not a semantic version: \"{}\"", running));
    return compare(*a, *b) > 0;
}

std::expected<SignedRelease, std::string> parse_release_comment(std::string_view comment) {
    const auto refuse = [&] {
        return std::unexpected(fmt::format("The update signature's trusted comment does not name "
                                           "the release (\"version:X file:NAME\"): \"{}\"",
                                           comment));
    };
    std::optional<std::string_view> version, file;
    std::string_view rest = comment;
    // Words are split on spaces and tabs; words with neither key are skipped.
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Each word is tried against both keys; as neither key is a prefix of the other, a word
        // fills at most one slot.
        for (auto [key, slot] : {std::pair{std::string_view("version:"), &version},
                                 std::pair{std::string_view("file:"), &file}}) {
            if (!word.starts_with(key))
                continue;
            // A second one could make two readers see two releases.
            if (*slot)
                return refuse();
            *slot = word.substr(key.size());
        }
    }
    // Both keys are required, the file may not be empty, and the version must be semantic: "sig:x
    // file:q.tar.gz version:2.0.0" gives 2.0.0 and q.tar.gz.
    if (!version || !file || file->empty() || !parse_version(*version))
        return refuse();
    return SignedRelease{std::string(*version), std::string(*file)};
}

// Checks the trusted comment first, then the package under the same key, and returns the comment
// for parse_release_comment to read.
std::expected<std::string, std::string>
verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
    detail::PublicKey key;
    auto sig = verified_signature(signature, public_key, key);
    if (!sig)
        return std::unexpected(sig.error());
    std::string hashed;
    std::string_view message = data;
    // "ED" signs an unkeyed 64-byte BLAKE2b hash of the data, "Ed" signs the data itself; any
    // other tag is refused, after the comment has already verified.
    if (sig->algorithm == "ED") {
        hashed.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(reinterpret_cast<unsigned char*>(hashed.data()), hashed.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message = hashed;
    } else if (sig->algorithm != "Ed") {
        return std::unexpected("The update signature uses an unknown algorithm");
    }
    if (crypto_sign_verify_detached(sig->signature.data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.key.data()) != 0)
        return std::unexpected("The update's signature does not match the package");
    return sig->trusted_comment;
}

} // namespace quillmere::update
