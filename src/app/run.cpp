// Start-up: command line, logging, data directory, database, then the capture server, the
// pipeline and the page's transport.
#include "app/run.hpp"

#include "app/client.hpp"
#include "app/core.hpp"
#include "app/desktop_module.hpp"
#include "app/http_server.hpp"
#include "app/startup.hpp"
#include "app/tls_setup.hpp"
#include "util/build_info.hpp"
#include "util/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace quillmere {
namespace {

namespace asio = boost::asio;

constexpr const char* usage_text =
    "Usage: quillmere [OPTIONS]\n"
    "       quillmere wait|list|purge [QUERY] [...]   (see quillmere wait --help)\n"
    "       quillmere cert [--data-dir DIR]   where the TLS ports' CA is, how to trust it\n"
    "\n"
    "Captures the e-mail your software sends and shows it.\n"
    "\n"
    "Options:\n"
    "  --headless          serve the page over HTTP instead of opening a window\n"
    "                      (the default when there is no display)\n"
    "  --http HOST:PORT    where the headless page is served (default 127.0.0.1:8025)\n"
    "  --smtp HOST:PORT    where to capture mail for this run only (default: the stored\n"
    "                      smtp_host and smtp_port settings, 127.0.0.1:1025)\n"
    "  --smtp-starttls HOST:PORT  the port that offers STARTTLS, for this run only\n"
    "                      (default: smtp_host and smtp_starttls_port, 1587; that set to 0: off)\n"
    "  --smtps HOST:PORT   the port that speaks TLS from the start, for this run only\n"
    "                      (default: smtp_host and smtps_port, 1465; that set to 0: off)\n"
    "  --data-dir DIR      keep quillmere.db in DIR (also QUILLMERE_DATA_DIR; default\n"
    "                      $XDG_DATA_HOME/<app id>)\n"
    "  --api-token TOKEN   ask for this bearer token on the HTTP API (made up and printed\n"
    "                      when --http is not a loopback address and none is given)\n"
    "  --max-messages N    keep only the newest N messages for this run (0: no limit);\n"
    "                      the stored retention_max_emails setting stays as it is\n"
    "  --version           print the version and exit\n"
    "  --help              print this text and exit\n"
    "\n"
    "Environment: QUILLMERE_LOG chooses log records, e.g. info or quillmere_lib::smtp=info,warn.\n";

int fatal(const std::string& text, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), cause.c_str());
    std::fflush(stderr);
    return 1;
}

// Headless: the page's transport is HTTP; synchronous commands run on a thread of their own, one
// at a time, so that a command that waits (spamc --version) never holds a runtime worker.
// SIGTERM and SIGINT end it in order: what the clients were told is stored, is.
int run_headless(const app::Options& options, std::string_view why = {}) {
    asio::io_context commands;
    auto commands_work = asio::make_work_guard(commands);
    asio::signal_set stop_signals(commands, SIGTERM, SIGINT);
    stop_signals.async_wait([&commands](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        log::lib().info("Received {}, shutting down", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        commands.stop();
    });
    auto core = app::Core::start(options, [&commands](std::move_only_function<void()> work) {
        asio::post(commands, std::move(work));
    });
    if (!core)
        return fatal(core.error().text, core.error().cause);

    app::HttpOptions http_options;
    http_options.host = options.http.host;
    http_options.port = options.http.port;
    http_options.api_token = options.api_token;
    auto http = app::HttpServer::start((*core)->runtime(), http_options, (*core)->bridge(),
                                       (*core)->events(), app::embedded_page());
    if (!http) {
        // The core's threads end before the program does.
        core->reset();
        return fatal("Failed to start the HTTP server on " + options.http.host + ":" +
                         std::to_string(options.http.port),
                     http.error());
    }

    std::printf("Quillmere %s is running headless%s%.*s%s.\n", build_info::version.data(),
                why.empty() ? "" : " (", static_cast<int>(why.size()), why.data(),
                why.empty() ? "" : ")");
    const std::string page = "http://" + app::format_endpoint((*http)->local_endpoint()) + "/";
    if (const auto& token = (*http)->api_token()) {
        // The page takes the token from its address's fragment, which never reaches a server.
        std::printf("Page: %s#token=%s\n", page.c_str(), token->c_str());
        std::printf("API: %sapi/v1 (Authorization: Bearer %s)\n", page.c_str(), token->c_str());
    } else {
        std::printf("Page: %s\n", page.c_str());
        std::printf("API: %sapi/v1\n", page.c_str());
    }
    if (auto smtp = (*core)->smtp_endpoint())
        std::printf("SMTP: %s\n", app::format_endpoint(*smtp).c_str());
    else
        std::printf("SMTP: not listening (see the error above)\n");
    for (const auto& [security, name] :
         {std::pair{smtp::Security::starttls, "SMTP with STARTTLS"},
          std::pair{smtp::Security::implicit_tls, "SMTP over TLS"}}) {
        if (!(*core)->has_smtp_listener(security))
            std::printf("%s: off\n", name);
        else if (auto smtp = (*core)->smtp_endpoint(security))
            std::printf("%s: %s\n", name, app::format_endpoint(*smtp).c_str());
        else
            std::printf("%s: not listening (see the error above)\n", name);
    }
    std::fflush(stdout);

    // The process lives until it is stopped; the commands' thread is its main thread.
    commands.run();
    (*http)->stop();
    (*core)->shutdown();
    log::lib().info("Stopped");
    return 0;
}

// The desktop window: GTK and WebKit on the main thread, the setup step once the window exists.
// They live in a module loaded only now; without it (a build without the window, or its
// libraries not installed) the page is served headless instead, and the reason said.
int run_desktop(const app::Options& options, int argc, char** argv) {
    auto module = app::load_desktop_module();
    if (!module) {
        std::fprintf(stderr, "quillmere: no window: %s\n", module.error().c_str());
        return run_headless(options, "no window");
    }
    return (*module)->run_window(options, argc, argv);
}

} // namespace

int run(int argc, char** argv) {
    // glibc gives every thread that allocates an arena of its own, up to eight per core, and
    // keeps what each once held; two are enough for a runtime of at most four threads and one
    // writer (bench/headless_memory.sh).
    mallopt(M_ARENA_MAX, 2);
    if (argc > 1 && app::is_client_command(argv[1]))
        return app::run_client(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "cert")
        return app::run_cert_command(argc, argv);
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

    // An empty variable names no display, as for X11 itself.
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    const bool has_display = set("DISPLAY") || set("WAYLAND_DISPLAY");
    if (!options->headless_requested && has_display)
        return run_desktop(*options, argc, argv);
    return run_headless(*options, options->headless_requested ? "" : "no display");
}

} // namespace quillmere
