// Inside the html module: writing a cleaned tree back as markup that the parser reads as written,
// its characters escaped so that they read back and its elements placed where they stay.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

namespace quillmere::html::writer {

// Elements written without an end tag.
bool is_void(GumboTag tag);

// Appends the content of a text node, written so that it reads back as the same characters.
void append_text(std::string& out, std::string_view text);

// Appends an attribute's value, to go between double quotes.
void append_attribute_value(std::string& out, std::string_view value);

// Appends the text of a style element: raw text, so written without a '<' that could end it.
void append_style_sheet(std::string& out, std::string_view css);

// Parsing the output rebuilds exactly the tree it was written from as long as every start tag
// opens a child of the element that is open and every end tag closes that element. The parser
// departs from that only in known places: a block's start tag closes an open p, a second li
// closes the first, a table moves out in front of itself what does not belong in it, a cell
// outside a row is ignored, and the like. Context follows the output's open elements and
// opens_plainly names every such place for the elements that can be written, leaning towards
// "might depart"; where none is met, the output needs no second parse to prove it.
struct Context {
    GumboTag tag = GUMBO_TAG_BODY;  // the element the output is in
    bool p_in_button_scope = false; // a block would close that p
    bool a_open = false;            // since the last cell or caption: another a would split it
    bool li_reachable = false;      // a new li would close that one
    bool dd_dt_reachable = false;   // a new dd or dt would close that one
};

// Whether a start tag written inside `parent` is parsed as a new child of it and nothing else.
bool opens_plainly(const Context& parent, GumboTag tag);

// Whether text written inside `parent` stays there.
bool text_stays(const Context& parent, std::string_view text);

// The context inside an element `tag` just opened in `parent`.
Context enter(const Context& parent, GumboTag tag);

} // namespace quillmere::html::writer
