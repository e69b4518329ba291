// Start-up: command line, logging, data directory and database.
#include "app/run.hpp"

#include "util/build_info.hpp"
#include "util/log.hpp"

#include <cstdio>
#include <string_view>

namespace quillmere {

int run(int argc, char** argv) {
    log::init_from_env();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("%s %s\n", build_info::display_name.data(), build_info::version.data());
            return 0;
        }
    }
    std::fprintf(stderr, "%s: nothing to run yet\n", build_info::display_name.data());
    return 1;
}

} // namespace quillmere
