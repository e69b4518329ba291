// The setup step shared by the headless server and the desktop window.
#include "app/core.hpp"

#include "app/pipeline.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace quillmere::app {

namespace asio = boost::asio;

namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

} // namespace

Core::Core() : runtime_(static_cast<int>(worker_count())), work_(asio::make_work_guard(runtime_)) {}

Core::~Core() {
    work_.reset();
    runtime_.stop();
    for (auto& worker : workers_)
        worker.join();
}

std::expected<std::unique_ptr<Core>, Fatal> Core::start(const Options& options, SyncDispatcher sync) {
    auto data_dir = resolve_data_dir(options);
    if (!data_dir)
        return std::unexpected(Fatal{"Failed to get app data dir", data_dir.error()});
    std::error_code mkdir_error;
    const bool created = std::filesystem::create_directories(*data_dir, mkdir_error);
    if (mkdir_error)
        return std::unexpected(Fatal{"Failed to create app data dir", mkdir_error.message()});
    // Captured mail holds reset links and tokens: a new directory is its owner's alone, as ssh
    // and mail clients keep theirs. One that already exists is the owner's choice.
    namespace fs = std::filesystem;
    if (created) {
        fs::permissions(*data_dir, fs::perms::owner_all, fs::perm_options::replace, mkdir_error);
    } else if (auto status = fs::status(*data_dir, mkdir_error);
               !mkdir_error && (status.permissions() & fs::perms::others_read) != fs::perms::none) {
        log::lib().warn("The data directory \"{}\" is readable by other users, and captured "
                        "mail may hold secrets; chmod 700 it to keep them private",
                        data_dir->string());
    }
    const auto db_path = *data_dir / "quillmere.db";
    log::lib().info("Database path: \"{}\"", db_path.string());
    auto opened = db::Database::open(db_path);
    if (!opened)
        return std::unexpected(Fatal{"Failed to open database", opened.error().message});

    std::unique_ptr<Core> core(new Core());
    core->db_ = *opened;
    // Routing ensures the default inbox again per message, so a failure here is not fatal.
    (void)core->db_->get_or_create_default_inbox();
    // Age is applied here and with each stored batch; nothing runs on a timer.
    if (auto retired = apply_retention(*core->db_, options.max_messages, util::unix_now()); !retired)
        log::lib().warn("Failed to apply retention: {}", retired.error());
    else if (*retired > 0)
        log::lib().info("Retention deleted {} messages", *retired);
    const auto address = smtp_address(*core->db_, options);

    core->events_ = std::make_shared<EventBus>();
    core->bridge_ = std::make_shared<Bridge>(core->db_, core->events_, core->runtime(),
                                             std::move(sync));
    auto [server, receiver] = smtp::SmtpServer::create(core->runtime(), address.host, address.port);
    core->smtp_ = server;
    core->smtp_failed_ = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        core->runtime_,
        [server = core->smtp_, failed = core->smtp_failed_, address,
         status = core->bridge_->smtp_status()]() -> asio::awaitable<void> {
            auto run = commands::run_and_report(server, address.host, address.port, status);
            auto result = co_await std::move(run);
            if (!result) {
                log::lib().error("SMTP server error: {}", result.error());
                failed->store(true);
            }
        },
        asio::detached);
    asio::co_spawn(core->runtime_, run_pipeline(core->events_, core->db_, std::move(receiver), {},
                                                options.max_messages),
                   asio::detached);
    for (unsigned i = 0; i < worker_count(); ++i)
        core->workers_.emplace_back([&runtime = core->runtime_] { runtime.run(); });
    return core;
}

std::optional<asio::ip::tcp::endpoint> Core::smtp_endpoint() const {
    for (int i = 0; i < 200 && !smtp_->local_endpoint() && !smtp_failed_->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return smtp_->local_endpoint();
}

} // namespace quillmere::app
