// The setup step shared by the headless server and the desktop window.
#include "app/core.hpp"

#include "app/pipeline.hpp"
#include "app/tls_setup.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmere::app {

namespace asio = boost::asio;

namespace {

// The runtime's threads only wait for sockets and hand each message to the one pipeline, whose
// store takes one writer at a time: past four, more threads add only stacks, malloc arenas and
// contention (measured by bench/headless_memory.sh).
unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// How long sessions in the middle of a message may go on at shutdown, and how long the store
// then has for what is queued.
constexpr auto message_grace = std::chrono::seconds(5);
constexpr auto store_grace = std::chrono::seconds(10);

void log_limits(const smtp::Limits& limits) {
    log::lib().debug("Limits: {} SMTP sessions, {} recipients and {} envelope bytes per "
                     "transaction, {} header bytes and {} bytes per message, {} records and {} "
                     "bytes queued, {} link requests at once, {} spam checks at once",
                     limits.max_sessions, limits.max_recipients, limits.max_envelope_bytes,
                     limits.max_header_bytes, limits.max_message_bytes, smtp::queue_capacity,
                     smtp::queue_capacity_bytes, checker::max_requests,
                     spam::CheckPool::Options{}.threads);
}

// The data directory, created when it is missing.
std::expected<std::filesystem::path, Fatal> make_data_dir(const Options& options) {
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
    return std::move(*data_dir);
}

} // namespace

struct PipelineEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

Core::Core() : runtime_(static_cast<int>(worker_count())), work_(asio::make_work_guard(runtime_)) {}

void Core::shutdown() {
    if (shut_down_)
        return;
    shut_down_ = true;
    if (smtp_) {
        smtp_->shutdown(message_grace);
        std::unique_lock lock(pipeline_end_->mutex);
        const bool stored = pipeline_end_->changed.wait_for(
            lock, message_grace + store_grace, [this] { return pipeline_end_->done; });
        if (!stored)
            log::lib().error("Shutdown: the store did not take the last queued messages within "
                             "{} s; their clients were not told they were stored",
                             std::chrono::seconds(message_grace + store_grace).count());
    }
    // Requests and children end here, while the runtime they report to is still alive.
    if (link_checks_)
        link_checks_->cancel();
    if (spam_checks_)
        spam_checks_->stop();
}

Core::~Core() {
    shutdown();
    work_.reset();
    runtime_.stop();
    for (auto& worker : workers_)
        worker.join();
}

std::expected<std::unique_ptr<Core>, Fatal> Core::start(const Options& options, SyncDispatcher sync) {
    auto data_dir = make_data_dir(options);
    if (!data_dir)
        return std::unexpected(data_dir.error());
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
    const auto addresses = smtp_addresses(*core->db_, options);
    const auto& address = addresses.main;

    core->events_ = std::make_shared<EventBus>();
    core->bridge_ = std::make_shared<Bridge>(core->db_, core->events_, core->runtime(),
                                             std::move(sync));
    core->link_checks_ = std::make_shared<checker::Scope>();
    checker::Options links;
    links.scope = core->link_checks_;
    // The restart runs on the synchronous commands' thread, never a runtime thread, so it may
    // wait for the runtime's work.
    core->bridge_->set_lifecycle(links, [core = core.get()] { core->shutdown(); });
    const smtp::Limits limits;
    log_limits(limits);
    std::vector<smtp::Listener> listeners{{address.host, address.port, smtp::Security::plain}};
    core->listeners_ = {smtp::Security::plain};
    smtp::Dialect dialect = smtp_dialect(*core->db_, *data_dir);
    if (addresses.starttls) {
        listeners.push_back({addresses.starttls->host, addresses.starttls->port,
                             smtp::Security::starttls});
        core->listeners_.push_back(smtp::Security::starttls);
    }
    if (addresses.tls) {
        listeners.push_back({addresses.tls->host, addresses.tls->port,
                             smtp::Security::implicit_tls});
        core->listeners_.push_back(smtp::Security::implicit_tls);
    }
    auto [server, receiver] = smtp::SmtpServer::create(core->runtime(), std::move(listeners),
                                                       std::move(dialect), limits);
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
    core->spam_checks_ = std::make_shared<spam::CheckPool>();
    core->pipeline_end_ = std::make_shared<PipelineEnd>();
    Checks checks;
    checks.links = links;
    checks.spam = core->spam_checks_;
    asio::co_spawn(core->runtime_,
                   run_pipeline(core->events_, core->db_, std::move(receiver), std::move(checks),
                                options.max_messages),
                   [end = core->pipeline_end_](std::exception_ptr) {
                       {
                           std::lock_guard lock(end->mutex);
                           end->done = true;
                       }
                       end->changed.notify_all();
                   });
    for (unsigned i = 0; i < worker_count(); ++i)
        core->workers_.emplace_back([&runtime = core->runtime_] { runtime.run(); });
    return core;
}

std::optional<asio::ip::tcp::endpoint> Core::smtp_endpoint(smtp::Security security) const {
    const auto found = std::ranges::find(listeners_, security);
    if (found == listeners_.end())
        return std::nullopt;
    const auto index = static_cast<std::size_t>(found - listeners_.begin());
    for (int i = 0; i < 200 && !smtp_->local_endpoint(index) && !smtp_->bound() &&
                    !smtp_failed_->load();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return smtp_->local_endpoint(index);
}

} // namespace quillmere::app
