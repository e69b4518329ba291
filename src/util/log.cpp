// Logging set-up: one stderr sink shared by the named loggers, filtered by env directives.
#include "util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <optional>
#include <ranges>
#include <string>

namespace quillmere::log {
namespace {

// Built once, by the static's initializer on the first call. Every logger from make() writes
// through this one thread-safe stderr sink, so their records come out as whole lines, interleaved.
// Times are formatted in UTC, which is why the pattern ends the timestamp with a literal Z.
std::shared_ptr<spdlog::sinks::sink> shared_sink() {
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%dT%H:%M:%S.%eZ %l %n] %v", spdlog::pattern_time_type::utc));
        return s;
    }();
    return sink;
}

spdlog::logger& make(const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    // New loggers start at err, the level level_for falls back to when no directive matches, and
    // keep it until apply_filter changes it.
    logger->set_level(spdlog::level::err);
    // Records are rare and a crash should not eat the last ones.
    logger->flush_on(spdlog::level::trace);
    // The logger lives for the whole process; registering it is not needed to keep it.
    static std::vector<std::shared_ptr<spdlog::logger>> keep;
    keep.push_back(logger);
    return *logger;
}

// Strips only spaces and tabs from both ends. A view of nothing but blanks gives an empty view,
// which level_for then skips as an empty directive.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Letters are folded to lower case for ASCII only, and both "warn" and "warning" give warn. Any
// other word, "critical" included, gives nullopt, which lets level_for tell a bare level from a
// target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "trace")
        return spdlog::level::trace;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "warn" || lower == "warning")
        return spdlog::level::warn;
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "off")
        return spdlog::level::off;
    return std::nullopt;
}

// "quillmere_lib" covers "quillmere_lib" and "quillmere_lib::smtp" but not "quillmere_library".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target))
        return false;
    // An empty directive target, as in "=info", covers no named target. The rest is then the whole
    // name, which is neither empty nor starts with "::".
    const auto rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

} // namespace

spdlog::logger& lib() {
    // The logger is made on the first call, and every later call returns the same one.
    // apply_filter calls all three accessors, so filtering also creates them.
    static spdlog::logger& logger = make("quillmere_lib");
    return logger;
}

spdlog::logger& smtp() {
    static spdlog::logger& logger = make("quillmere_lib::smtp");
    return logger;
}

spdlog::logger& spam() {
    static spdlog::logger& logger = make("quillmere_lib::spam");
    return logger;
}

// Example for target "quillmere_lib::smtp" under
// "info,quillmere_lib=warn,quillmere_lib::smtp=debug". The bare "info" becomes the default.
// "quillmere_lib" covers the target and matches at length 13. The 19-character
// "quillmere_lib::smtp" then replaces it, so the result is debug.
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target) {
    auto default_level = spdlog::level::err;
    std::optional<spdlog::level::level_enum> matched;
    std::size_t matched_length = 0;
    for (auto part : directives | std::views::split(',')) {
        const auto directive = trim(std::string_view(part.begin(), part.end()));
        if (directive.empty())
            continue;
        const auto eq = directive.find('=');
        std::string_view name = trim(directive.substr(0, eq));
        std::optional<spdlog::level::level_enum> level;
        if (eq != std::string_view::npos) {
            // An unreadable level after '=' leaves level empty, and the check below then skips the
            // whole directive.
            level = parse_level(trim(directive.substr(eq + 1)));
        } else if (auto bare = parse_level(directive)) {
            default_level = *bare;
            continue;
        } else {
            // A target named without a level enables everything for it.
            level = spdlog::level::trace;
        }
        // Because the comparison is >=, a tie in name length goes to the later directive.
        if (level && covers(name, target) && (!matched || name.size() >= matched_length)) {
            matched = level;
            matched_length = name.size();
        }
    }
    // Without a covering directive, the last bare level applies, or err when there was none.
    return matched.value_or(default_level);
}

void apply_filter(std::string_view directives) {
    for (spdlog::logger* logger : {&lib(), &smtp(), &spam()})
        logger->set_level(level_for(directives, logger->name()));
}

void init_from_env() {
    // An unset variable counts as no directives, which leaves all three targets at err.
    const char* value = std::getenv("QUILLMERE_LOG");
    apply_filter(value ? value : "");
}

} // namespace quillmere::log
