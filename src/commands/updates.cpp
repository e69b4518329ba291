// The update commands and the restart that follows an installed update.
#include "commands/commands.hpp"

#include "update/update.hpp"

namespace quillmere::commands {

boost::asio::awaitable<Result> check_for_update() {
    // Made apart from the co_await: g++ 12 destroys temporaries inside one twice.
    auto task = update::check_for_update(update::default_config());
    auto offered = co_await std::move(task);
    if (!offered)
        co_return std::unexpected(std::move(offered.error()));
    co_return *offered ? util::Json(std::move(**offered)) : util::Json(nullptr);
}

boost::asio::awaitable<Result> download_and_install(std::function<void(int)> progress) {
    auto task = update::download_and_install(update::default_config(), std::move(progress));
    auto installed = co_await std::move(task);
    if (!installed)
        co_return std::unexpected(std::move(installed.error()));
    co_return util::Json(nullptr);
}

Result restart_app() {
    return std::unexpected(update::restart());
}

} // namespace quillmere::commands
