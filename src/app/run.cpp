// Start-up: command line, logging, data directory, database, then the capture server, the
// pipeline and the page's transport.
#include "app/run.hpp"

#include "app/bridge.hpp"
#include "app/http_server.hpp"
#include "app/pipeline.hpp"
#include "app/startup.hpp"
#include "db/database.hpp"
#include "smtp/server.hpp"
#include "util/build_info.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace quillmere {
namespace {

namespace asio = boost::asio;

constexpr const char* usage_text =
    "Usage: quillmere [OPTIONS]\n"
    "\n"
    "Captures the e-mail your software sends and shows it.\n"
    "\n"
    "Options:\n"
    "  --headless          serve the page over HTTP instead of opening a window\n"
    "                      (the default when there is no display)\n"
    "  --http HOST:PORT    where the headless page is served (default 127.0.0.1:8025)\n"
    "  --smtp HOST:PORT    where to capture mail for this run only (default: the stored\n"
    "                      smtp_host and smtp_port settings, 127.0.0.1:1025)\n"
    "  --data-dir DIR      keep quillmere.db in DIR (also QUILLMERE_DATA_DIR; default\n"
    "                      $XDG_DATA_HOME/<app id>)\n"
    "  --version           print the version and exit\n"
    "  --help              print this text and exit\n"
    "\n"
    "Environment: QUILLMERE_LOG chooses log records, e.g. info or quillmere_lib::smtp=info,warn.\n";

[[noreturn]] void fatal(const std::string& text, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), cause.c_str());
    std::fflush(stderr);
    std::exit(1);
}

} // namespace

int run(int argc, char** argv) {
    log::init_from_env();
    auto options = app::parse_command_line(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quillmere: %s\n\n%s", options.error().c_str(), usage_text);
        return 2;
    }
    if (options->show_help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (options->show_version) {
        std::printf("%s %s\n", build_info::display_name.data(), build_info::version.data());
        return 0;
    }

    auto data_dir = app::resolve_data_dir(*options);
    if (!data_dir)
        fatal("Failed to get app data dir", data_dir.error());
    std::error_code mkdir_error;
    std::filesystem::create_directories(*data_dir, mkdir_error);
    if (mkdir_error)
        fatal("Failed to create app data dir", mkdir_error.message());
    const auto db_path = *data_dir / "quillmere.db";
    log::lib().info("Database path: \"{}\"", db_path.string());
    auto opened = db::Database::open(db_path);
    if (!opened)
        fatal("Failed to open database", opened.error().message);
    std::shared_ptr<db::Database> db = *opened;
    (void)db->get_or_create_default_inbox();

    const auto smtp_address = app::smtp_address(*db, *options);

    // The runtime: SMTP sessions, the pipeline, link checks and the HTTP server.
    asio::io_context runtime(std::max(2u, std::thread::hardware_concurrency()));
    auto runtime_work = asio::make_work_guard(runtime);
    // The commands' own thread, one command at a time, so that a command that waits (spamc
    // --version) never holds a runtime worker.
    asio::io_context commands;
    auto commands_work = asio::make_work_guard(commands);

    auto events = std::make_shared<app::EventBus>();
    auto bridge = std::make_shared<app::Bridge>(
        db, runtime.get_executor(),
        [&commands](std::move_only_function<void()> work) { asio::post(commands, std::move(work)); });

    auto [server, receiver] =
        smtp::SmtpServer::create(runtime.get_executor(), smtp_address.host, smtp_address.port);
    auto smtp_failed = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        runtime,
        [server, smtp_failed]() -> asio::awaitable<void> {
            auto result = co_await server->run();
            if (!result) {
                log::lib().error("SMTP server error: {}", result.error());
                smtp_failed->store(true);
            }
        },
        asio::detached);
    asio::co_spawn(runtime, app::run_pipeline(events, db, std::move(receiver)), asio::detached);

    app::HttpOptions http_options;
    http_options.host = options->http.host;
    http_options.port = options->http.port;
    auto http = app::HttpServer::start(runtime.get_executor(), http_options, bridge, events,
                                       app::embedded_page());
    if (!http)
        fatal("Failed to start the HTTP server on " + options->http.host + ":" +
                  std::to_string(options->http.port),
              http.error());

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        workers.emplace_back([&runtime] { runtime.run(); });
    std::thread command_thread([&commands] { commands.run(); });

    // Say where things are once the capture server has bound (or failed to).
    for (int i = 0; i < 200 && !server->local_endpoint() && !smtp_failed->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto page = (*http)->local_endpoint();
    std::printf("Quillmere %s is running headless%s.\n", build_info::version.data(),
                options->headless_requested ? "" : " (no display, or no window in this build)");
    std::printf("Page: http://%s/\n", app::format_endpoint(page).c_str());
    if (auto smtp = server->local_endpoint())
        std::printf("SMTP: %s\n", app::format_endpoint(*smtp).c_str());
    else
        std::printf("SMTP: not listening (see the error above)\n");
    std::fflush(stdout);

    for (auto& worker : workers)
        worker.join();
    command_thread.join();
    return 0;
}

} // namespace quillmere
