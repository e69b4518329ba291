// Log filter directives, UUID text and the JSON writer.
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

namespace quillmere {
namespace {

// Each case pairs a directive string with a logger target; the expectations encode the rules:
// empty directives fall back to error, a bare target name means trace, a target prefix matches
// only at a "::" boundary, the more specific target wins in either order, unknown levels are
// skipped, and spacing and case are ignored.
TEST(Log, FilterDirectivesChooseLevelPerTarget) {
    using spdlog::level::level_enum;
    struct Case {
        const char* directives;
        const char* target;
        level_enum expected;
    };
    const Case cases[] = {
        {"", "quillmere_lib", level_enum::err},
        {"info", "quillmere_lib", level_enum::info},
        {"info", "quillmere_lib::smtp", level_enum::info},
        {"quillmere_lib::smtp=info,warn", "quillmere_lib::smtp", level_enum::info},
        {"quillmere_lib::smtp=info,warn", "quillmere_lib", level_enum::warn},
        {"quillmere_lib::smtp=info,warn", "quillmere_lib::spam", level_enum::warn},
        {"warn,quillmere_lib=info", "quillmere_lib::spam", level_enum::info},
        {"quillmere_lib=info,quillmere_lib::spam=error", "quillmere_lib::spam", level_enum::err},
        {"quillmere_lib::spam=error,quillmere_lib=info", "quillmere_lib::spam", level_enum::err},
        {"quillmere_lib", "quillmere_lib::smtp", level_enum::trace},
        {"quillmere=info", "quillmere_lib", level_enum::err},
        {"quillmere_lib=loud,info", "quillmere_lib", level_enum::info},
        {" INFO , quillmere_lib::smtp = off ", "quillmere_lib::smtp", level_enum::off},
        {"debug", "quillmere_lib::spam", level_enum::debug},
    };
    for (const auto& c : cases) {
        // Tags any failure with its directives and target, since every case shares one loop.
        SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
        EXPECT_EQ(log::level_for(c.directives, c.target), c.expected);
    }
}

TEST(Log, ApplyFilterSetsTheNamedLoggers) {
    // apply_filter changes shared logger levels, so the final empty filter restores the error
    // default for later tests.
    log::apply_filter("quillmere_lib::smtp=info,warn");
    EXPECT_EQ(log::smtp().name(), "quillmere_lib::smtp");
    EXPECT_EQ(log::smtp().level(), spdlog::level::info);
    EXPECT_EQ(log::lib().level(), spdlog::level::warn);
    EXPECT_EQ(log::spam().level(), spdlog::level::warn);
    log::apply_filter("");
    EXPECT_EQ(log::lib().level(), spdlog::level::err);
}

TEST(Ids, UuidsAreRandomVersion4InLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = util::new_uuid();
        // The pattern demands lowercase hex, a version digit of 4, and a variant digit of 8, 9, a
        // or b.
        EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
            << id;
        seen.insert(id);
    }
    // A set size of 100 means no id repeated.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Json, DumpIsCompactUtf8AndReplacesInvalidBytes) {
    util::Json value = util::Json::object();
    value["subject"] = "Grüße \xE2\x9C\x93";
    // The literal is split so the escape stays the single byte 0xFF rather than absorbing the "b"
    // as a longer hex escape.
    value["broken"] = std::string("a\xFF" "b");
    // Expects no whitespace, keys in insertion order, and 0xFF replaced by the UTF-8 bytes of
    // U+FFFD.
    EXPECT_EQ(util::dump_json(value),
              "{\"subject\":\"Grüße \xE2\x9C\x93\",\"broken\":\"a\xEF\xBF\xBD" "b\"}");
}

} // namespace
} // namespace quillmere
