// The update component: manifest check, package download, minisign verification with libsodium,
// atomic replacement of the executable and the restart into it. Network and file work runs on a
// short-lived thread per call; the awaiting coroutine is resumed on its own executor.
#include "update/update.hpp"

#include "update/update_keys.hpp"
#include "util/build_info.hpp"
#include "util/descriptors.hpp"
#include "util/json.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- semantic versions ----

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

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
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_numeric != b_numeric)
        return a_numeric ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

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
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            std::abort(); // no usable random source: nothing in the program can be trusted
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
    text = trim(text);
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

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
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    std::string algorithm;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// A key is given either as the key line itself or as a whole .pub file in base64 (the form
// release tooling publishes); the decoded file is recognised by its comment line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (decoded && decoded->starts_with(untrusted_prefix)) {
        auto lines = lines_of(*decoded);
        if (lines.size() != 2)
            return std::unexpected("The update key is not a minisign public key");
        decoded = base64_decode(lines[1]);
    }
    if (!decoded || decoded->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES ||
        decoded->substr(0, 2) != "Ed")
        return std::unexpected("The update key is not a minisign public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
    std::memcpy(key.key.data(), decoded->data() + 10, key.key.size());
    return key;
}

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
    if (!line || line->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES)
        return std::unexpected("The update signature is not a minisign signature");
    Signature signature;
    signature.algorithm = line->substr(0, 2);
    std::memcpy(signature.key_id.data(), line->data() + 2, 8);
    std::memcpy(signature.signature.data(), line->data() + 10, crypto_sign_BYTES);
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
    return signature;
}

std::string hex_id(const std::array<unsigned char, 8>& id);

// The signature made by `key`, with its trusted comment checked against the global signature
// (which covers the signature and the comment together, so neither can be swapped).
std::expected<Signature, std::string>
verified_signature(std::string_view text, std::string_view public_key, PublicKey& key) {
    init_sodium();
    auto parsed_key = parse_public_key(public_key);
    if (!parsed_key)
        return std::unexpected(parsed_key.error());
    key = *parsed_key;
    auto sig = parse_signature(text);
    if (!sig)
        return std::unexpected(sig.error());
    if (sig->key_id != key.key_id)
        return std::unexpected(fmt::format("The update was signed with key {}, not with key {}",
                                           hex_id(sig->key_id), hex_id(key.key_id)));
    std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected("The update signature's trusted comment does not verify");
    return sig;
}

// The trusted comment of a signature made by `public_key`, before any package is downloaded.
std::expected<std::string, std::string> verified_comment(std::string_view signature,
                                                         std::string_view public_key) {
    PublicKey key;
    auto sig = verified_signature(signature, public_key, key);
    if (!sig)
        return std::unexpected(sig.error());
    return sig->trusted_comment;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
    // minisign prints key ids as the little-endian 64-bit number they are.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        out += fmt::format("{:02X}", *it);
    return out;
}

// ---- HTTP ----

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Response {
    long status = 0;
    std::string body;
};

struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    const std::function<void(int)>* progress = nullptr;
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    bool too_large = false;
};

int percent_of(std::uint64_t received, std::uint64_t total) {
    if (total == 0)
        return 100; // the quotient does not fit: the largest value, capped
    __extension__ using Wide = unsigned __int128;
    Wide percent = static_cast<Wide>(received) * 100 / total;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // A server that sends no length (or lies about it) is stopped here, before memory runs out.
    if (transfer.received + length > transfer.limit) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.append(data, length);
    transfer.received += length;
    if (transfer.progress && *transfer.progress) {
        long status = 0;
        curl_off_t total = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        // Only the package's own bytes count, and only a known size gives a percentage.
        if (status >= 200 && status < 300 && total >= 0) {
            // A report that fails is only a report: the download goes on, and no exception may
            // unwind through libcurl.
            try {
                (*transfer.progress)(
                    percent_of(transfer.received, static_cast<std::uint64_t>(total)));
            } catch (...) {
            }
        }
    }
    return length;
}

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one GET may take: `what` names the body in the refusal of one past `max_bytes`.
struct Bounds {
    std::string_view what;
    std::size_t max_bytes;
    std::chrono::seconds total_time;
};

// One GET, blocking the calling thread. Only HTTPS is spoken, also across redirects, so a
// manifest cannot point the download at a local file or a plain-text server.
std::expected<Response, std::string> http_get(const std::string& url, const char* accept,
                                              const fs::path& ca_file, const Bounds& bounds,
                                              const std::function<void(int)>* progress) {
    init_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
    if (!easy || !headers)
        return std::unexpected("The update request could not be prepared");
    Transfer transfer{.easy = easy.get(),
                      .body = {},
                      .progress = progress,
                      .received = 0,
                      .limit = bounds.max_bytes,
                      .too_large = false};
    char error[CURL_ERROR_SIZE] = {};
    std::string agent = fmt::format("{}/{}", build_info::display_name, build_info::version);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // A stalled server must not keep the command waiting for ever.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // ... nor a server that trickles a byte now and then.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(bounds.total_time.count()));
    // An announced length past the limit is refused before the body comes.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_bytes));
    std::string ca = ca_file.string();
    if (!ca.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    CURLcode code = curl_easy_perform(h);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            fmt::format("The update {} is larger than {} bytes", bounds.what, bounds.max_bytes));
    if (code != CURLE_OK)
        return std::unexpected(fmt::format("Could not reach {}: {}", url,
                                           error[0] ? error : curl_easy_strerror(code)));
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

// ---- manifest ----

struct Release {
    std::string version;
    std::string url;
    std::string signature;
};

// The last segment of the URL's path, as written.
std::string_view file_name_of(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    const auto slash = url.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

// The release agrees with what its signature vouches for, and is newer than the running one.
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

std::expected<std::optional<Release>, std::string> check_now(const Config& config) {
    if (config.endpoint.empty())
        return std::unexpected("No update endpoint is configured");
    if (!config.endpoint.starts_with("https://"))
        return std::unexpected(
            fmt::format("The update endpoint is not an HTTPS address: {}", config.endpoint));
    auto response =
        http_get(config.endpoint, "application/json", config.ca_file,
                 {"manifest", config.max_manifest_bytes, config.manifest_time}, nullptr);
    if (!response)
        return std::unexpected(response.error());
    if (response->status == 204)
        return std::nullopt;
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("The update server answered with status {}", response->status));

    auto manifest = util::Json::parse(response->body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::unexpected("The update manifest is not a JSON object");
    auto text = [](const util::Json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text(manifest, "version");
    if (!version)
        return std::unexpected("The update manifest has no version");
    auto offered_newer = is_newer(*version, config.current_version);
    if (!offered_newer)
        return std::unexpected(offered_newer.error());

    // A single-platform manifest carries the package at top level.
    const util::Json* entry = &manifest;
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

// ---- install ----

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string error_text() {
    return std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<fs::path, std::string> resolve_target(const fs::path& configured) {
    std::error_code ec;
    fs::path target = configured.empty() ? fs::read_symlink("/proc/self/exe", ec) : configured;
    if (ec)
        return std::unexpected(fmt::format("Cannot find the running program: {}", ec.message()));
    // A link to the program (e.g. in a bin directory) stays a link; the file behind it is replaced.
    fs::path resolved = fs::canonical(target, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Cannot find the installed program {}: {}", target.string(), ec.message()));
    return resolved;
}

// Writes the verified package beside the target and renames it over the target, so that the
// target is at every moment either the whole old program or the whole new one.
std::expected<void, std::string> install(std::string_view package, const fs::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0)
        return std::unexpected(
            fmt::format("Cannot install the update over {}: {}", target.string(), error_text()));
    if (!S_ISREG(old.st_mode))
        return std::unexpected(
            fmt::format("Cannot install the update over {}: not a regular file", target.string()));
    fs::path directory = target.parent_path();
    std::string temporary =
        (directory / ("." + target.filename().string() + ".update-XXXXXX")).string();
    Fd file{::mkstemp(temporary.data())};
    if (file.fd < 0)
        return std::unexpected(
            fmt::format("Cannot write the update into {}: {}", directory.string(), error_text()));
    // The reason is taken from errno before anything else can change it.
    auto fail = [&](const char* what, const fs::path& where) -> std::expected<void, std::string> {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(
            fmt::format("{} {}: {}", what, where.string(), std::strerror(error)));
    };
    if (!write_all(file.fd, package) || ::fsync(file.fd) != 0)
        return fail("Cannot write the update into", directory);
    // Executable only now that it is complete and verified. Always 0755: a setuid or setgid bit
    // on the old file (set by someone, for some reason) must not pass to a program that came
    // over the network, and the program needs no other mode.
    if (::fchmod(file.fd, 0755) != 0)
        return fail("Cannot make the update executable in", directory);
    int closing = file.fd;
    file.fd = -1;
    if (::close(closing) != 0)
        return fail("Cannot write the update into", directory);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("Cannot replace", target);
    // The rename itself must survive a crash too.
    Fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

std::mutex installed_mutex;
std::optional<fs::path> installed_program;

std::expected<void, std::string> fetch_verify_install(const Config& config, const Release& release,
                                                      const std::function<void(int)>& progress) {
    if (auto key = parse_public_key(config.public_key); !key)
        return std::unexpected(key.error());
    auto target = resolve_target(config.target);
    if (!target)
        return std::unexpected(target.error());
    auto response = http_get(release.url, "application/octet-stream", config.ca_file,
                             {"package", config.max_package_bytes, config.package_time}, &progress);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("The update download failed with status {}", response->status));
    auto verified = verify_signature(response->body, release.signature, config.public_key);
    if (!verified)
        return std::unexpected(verified.error());
    if (auto bound = agrees_with_signature(*verified, release, config); !bound)
        return std::unexpected(bound.error());
    if (auto installed = install(response->body, *target); !installed)
        return std::unexpected(installed.error());
    std::lock_guard lock(installed_mutex);
    installed_program = *target;
    return {};
}

// ---- threads ----

// What a worker thread carries: the work, and the awaiting coroutine's handler with its executor
// (counted as outstanding work, so that the caller's io_context does not run dry while it waits).
template <typename Result, typename Handler, typename Executor> struct Pending {
    std::function<Result()> work;
    Handler handler;
    Executor executor;
};

template <typename Result, typename Handler, typename Executor>
void finish(std::shared_ptr<Pending<Result, Handler, Executor>> pending, Result result) {
    Executor executor = pending->executor;
    asio::post(executor, [pending = std::move(pending), result = std::move(result)]() mutable {
        std::move(pending->handler)(std::move(result));
    });
}

template <typename Result> struct StartThread {
    template <typename Handler>
    void operator()(Handler handler, std::function<Result()> work) const {
        auto tracked = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        using State = Pending<Result, Handler, decltype(tracked)>;
        auto pending =
            std::make_shared<State>(State{std::move(work), std::move(handler), std::move(tracked)});
        try {
            std::thread([pending]() mutable {
                Result result = pending->work();
                finish(std::move(pending), std::move(result));
            }).detach();
        } catch (const std::system_error& e) {
            finish(std::move(pending),
                   Result(std::unexpect,
                          fmt::format("Could not start the update thread: {}", e.what())));
        }
    }
};

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor with the
// result. Blocking network and disk calls thus never occupy the runtime's threads.
template <typename T>
asio::awaitable<std::expected<T, std::string>>
on_own_thread(std::function<std::expected<T, std::string>()> work) {
    using Result = std::expected<T, std::string>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        StartThread<Result>{}, asio::use_awaitable, std::move(work));
}

std::function<std::expected<std::optional<Release>, std::string>()> checking_work(Config config) {
    return [config = std::move(config)] { return check_now(config); };
}

std::function<std::expected<void, std::string>()>
installing_work(Config config, Release release, std::function<void(int)> progress) {
    return
        [config = std::move(config), release = std::move(release), progress = std::move(progress)] {
            return fetch_verify_install(config, release, progress);
        };
}

std::string platform_key() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "i686";
#elif defined(__arm__)
    constexpr std::string_view arch = "armv7";
#else
    constexpr std::string_view arch = "unknown";
#endif
    return fmt::format("linux-{}", arch);
}

} // namespace

Config default_config() {
    Config config;
    config.endpoint = keys::endpoint;
    config.public_key = keys::public_key;
    config.current_version = build_info::version;
    config.platform = platform_key();
    if (const char* endpoint = std::getenv("QUILLMERE_UPDATE_ENDPOINT"); endpoint && *endpoint)
        config.endpoint = endpoint;
    if (const char* ca = std::getenv("QUILLMERE_UPDATE_CA_FILE"); ca && *ca)
        config.ca_file = ca;
    return config;
}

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
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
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
    if (!version || !file || file->empty() || !parse_version(*version))
        return refuse();
    return SignedRelease{std::string(*version), std::string(*file)};
}

std::expected<std::string, std::string>
verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
    PublicKey key;
    auto sig = verified_signature(signature, public_key, key);
    if (!sig)
        return std::unexpected(sig.error());
    std::string hashed;
    std::string_view message = data;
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

asio::awaitable<std::expected<std::optional<std::string>, std::string>>
check_for_update(Config config) {
    // Named, not temporary: g++ 12 destroys some temporaries of a co_await expression twice.
    auto checking = on_own_thread(checking_work(std::move(config)));
    auto found = co_await std::move(checking);
    if (!found)
        co_return std::unexpected(found.error());
    if (!*found)
        co_return std::nullopt;
    co_return (*found)->version;
}

asio::awaitable<std::expected<void, std::string>>
download_and_install(Config config, std::function<void(int)> progress) {
    auto checking = on_own_thread(checking_work(config));
    auto found = co_await std::move(checking);
    if (!found)
        co_return std::unexpected(found.error());
    if (!*found)
        co_return std::unexpected("No update available");
    auto installing =
        on_own_thread(installing_work(std::move(config), std::move(**found), std::move(progress)));
    co_return co_await std::move(installing);
}

std::string restart() {
    fs::path program;
    {
        std::lock_guard lock(installed_mutex);
        if (installed_program)
            program = *installed_program;
    }
    if (program.empty()) {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fmt::format("Cannot find the running program: {}", ec.message());
        // Once the file has been replaced the kernel names the old one this way.
        constexpr std::string_view deleted = " (deleted)";
        if (std::string name = program.string(); name.ends_with(deleted))
            program = name.substr(0, name.size() - deleted.size());
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    std::vector<std::string> args;
    std::string all = raw.str();
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty())
        args.push_back(program.string());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Descriptors this process holds (the SMTP listener among them) must not reach the new
    // program, or it could not listen on the same port again.
    util::close_on_exec_from(3);
    ::execv(program.c_str(), argv.data());
    return fmt::format("Cannot start {}: {}", program.string(), error_text());
}

} // namespace quillmere::update
