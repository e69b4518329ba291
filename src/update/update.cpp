// The update's entry points, and the build's own configuration: a check or an install runs its
// steps (manifest, download, install) on a thread of its own and resumes the awaiting coroutine.
#include "update/update.hpp"

#include "update/steps.hpp"
#include "update/update_keys.hpp"
#include "util/build_info.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace quillmere::update {
namespace {

namespace asio = boost::asio;

// Nothing is downloaded before the key and the target are known to be usable, and nothing is
// installed before the package's signature and its signed comment agree with the release offered.
std::expected<void, std::string> fetch_verify_install(const Config& config,
                                                      const detail::Release& release,
                                                      const std::function<void(int)>& progress) {
    if (auto key = detail::parse_public_key(config.public_key); !key)
        return std::unexpected(key.error());
    auto target = detail::resolve_target(config.target);
    if (!target)
        return std::unexpected(target.error());
    auto response =
        detail::http_get(release.url, "application/octet-stream", config.ca_file,
                         {"package", config.max_package_bytes, config.package_time}, &progress);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("The update download failed with status {}", response->status));
    auto verified = verify_signature(response->body, release.signature, config.public_key);
    if (!verified)
        return std::unexpected(verified.error());
    if (auto bound = detail::agrees_with_signature(*verified, release, config); !bound)
        return std::unexpected(bound.error());
    return detail::install(response->body, *target);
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

std::function<std::expected<std::optional<detail::Release>, std::string>()>
checking_work(Config config) {
    return [config = std::move(config)] { return detail::check_now(config); };
}

std::function<std::expected<void, std::string>()>
installing_work(Config config, detail::Release release, std::function<void(int)> progress) {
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

} // namespace quillmere::update
