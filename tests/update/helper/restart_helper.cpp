// Installs the update described by its environment, then restarts into it with its own arguments.
// Prints "installed pid N" before restarting; holds descriptor 7 open (without close-on-exec, as
// sockets are made) so that the test can see whether the restarted program inherits it.
#include "update/update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main() {
    namespace update = quillmere::update;
    update::Config config;
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    config.endpoint = env("HELPER_ENDPOINT");
    config.public_key = env("HELPER_PUBLIC_KEY");
    config.ca_file = env("HELPER_CA_FILE");
    config.target = env("HELPER_TARGET");
    config.current_version = "1.0.2";
    config.platform = "linux-x86_64";

    boost::asio::io_context ctx;
    std::expected<void, std::string> result = std::unexpected("not run");
    boost::asio::co_spawn(
        ctx, update::download_and_install(config, [](int) {}),
        [&](std::exception_ptr, std::expected<void, std::string> r) { result = r; });
    ctx.run();
    if (!result) {
        std::cout << "install failed: " << result.error() << std::endl;
        return 1;
    }
    int held = ::open("/dev/null", O_RDONLY);
    if (held < 0 || ::dup2(held, 7) != 7)
        return 2;
    std::cout << "installed pid " << ::getpid() << std::endl;
    std::string why = update::restart();
    std::cout << "restart failed: " << why << std::endl;
    return 1;
}
