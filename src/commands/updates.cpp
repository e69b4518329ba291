// The update commands and the restart that follows an installed update.
#include "commands/commands.hpp"

#include "update/update.hpp"

namespace quillmere::commands {

boost::asio::awaitable<Result> check_for_update() {
    auto offered = co_await update::check_for_update(update::default_config());
    if (!offered)
        co_return std::unexpected(std::move(offered.error()));
    co_return *offered ? util::Json(std::move(**offered)) : util::Json(nullptr);
}

boost::asio::awaitable<Result> download_and_install(std::function<void(int)> progress) {
    auto installed = co_await update::download_and_install(update::default_config(), std::move(progress));
    if (!installed)
        co_return std::unexpected(std::move(installed.error()));
    co_return util::Json(nullptr);
}

Result restart_app() { return std::unexpected(update::restart()); }

} // namespace quillmere::commands
