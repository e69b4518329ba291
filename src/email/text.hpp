// The conversions between the HTML and the plain-text body, and the links found in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::email {

// The text a plain-text-only message shows as HTML: inside "<html><body>" and "</body></html>",
// each line feed written as "<br/>", carriage returns dropped and "<" written as "&lt;".
std::string text_to_html(std::string_view text);

// The readable text of an HTML document: the head and comments dropped, tags removed, entities
// decoded, each run of white space between words made one space (none at the start of a line),
// and a line feed for every br element and every end of a p element.
std::string html_to_text(std::string_view html);

// The links of a message: first the http(s) href values of the HTML body, then the http(s) URLs
// of the text body, each URL once (exact text), in the order first seen.
std::vector<std::string> extract_links(std::string_view html_body, std::string_view text_body);

} // namespace quillmere::email
