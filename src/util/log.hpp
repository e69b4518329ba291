// The program's three log targets and the filter that chooses which records they write.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace quillmere::log {

// Start-up, pipeline and spam results.
spdlog::logger& lib();
// The capture server.
spdlog::logger& smtp();
// The spam check.
spdlog::logger& spam();

// Applies filter directives such as "info" or "quillmere_lib::smtp=info,warn" to the three
// targets. A bare level is the default for every target; "target=level" sets that target and
// those below it ("quillmere_lib" also covers "quillmere_lib::smtp"); the most specific wins.
// Directives that cannot be read are skipped. Without any directive only errors are written.
void apply_filter(std::string_view directives);

// Reads the directives from QUILLMERE_LOG.
void init_from_env();

// The level a target gets under the directives.
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target);

} // namespace quillmere::log
