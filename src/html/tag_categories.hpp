// Inside the html module: how gumbo's tree builder treats each tag, as flags by tag number, for
// the passes that follow its open elements without building the tree.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <string_view>

namespace quillmere::html::tags {

enum Flag : std::uint8_t {
    void_element = 1,       // never open
    closes_p = 2,           // its start tag closes a p in button scope
    special = 4,            // the parser's "special" category
    scope_boundary = 8,     // bounds "in scope"
    formatting = 16,        // kept in the list of active formatting elements
    marker = 32,            // puts a marker into that list
    breaks_out_foreign = 64 // its start tag ends SVG or MathML content
};

// Tags the parser knows by their number; any other name by a hash of its lower-case spelling,
// which is all an end tag needs to find its element.
std::uint32_t tag_id(std::string_view name);

// Whether tag `id` is in the category `flag`; never for a tag the parser does not know.
bool has(std::uint32_t id, std::uint8_t flag);

} // namespace quillmere::html::tags
