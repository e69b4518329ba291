// The readable text of an HTML document.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::html {

// The head, scripts, style sheets and comments dropped, tags removed, character references
// decoded, each run of white space between words made one space (none at the start of a line),
// and a line feed for every br element and every end of a p element. Always valid UTF-8. Markup
// past the bound on tree building is read from its flattened form, which keeps the same text and
// line breaks.
std::string to_text(std::string_view html);

} // namespace quillmere::html
