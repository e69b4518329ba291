// One HTTPS GET on libcurl, blocking the calling thread: for the manifest and for the package,
// each capped in size and in time, the package's progress reported as its bytes arrive.
#include "update/steps.hpp"

#include "util/build_info.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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

} // namespace

namespace detail {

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

} // namespace detail
} // namespace quillmere::update
