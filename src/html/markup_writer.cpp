// Writing markup that parses back as written: escaping text, attribute values and style sheets,
// and following the output's open elements to the places where the parser would build otherwise.
#include "html/markup_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace quillmere::html::writer {
namespace {

// The length of the character at text[i] when the parser would not read it back as written: a
// control other than white space, or a noncharacter. A character reference may produce one, but
// the same character written out raw is read as U+FFFD, so it is written as a reference again.
std::size_t unreadable_raw(std::string_view text, std::size_t i, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t left = text.size() - i;
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
        code = lead;
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF && left >= 2) {
        code = (lead & 0x1F) << 6 | (byte(1) & 0x3F);
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && left >= 3) {
        code = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && left >= 4) {
        code = (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
               (byte(3) & 0x3F);
        length = 4;
    } else {
        return 0;
    }
    const bool control = (code >= 0x01 && code <= 0x08) || code == 0x0B ||
                         (code >= 0x0E && code <= 0x1F) || (code >= 0x7F && code <= 0x9F);
    const bool noncharacter =
        (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
    return control || noncharacter ? length : 0;
}

// Appends `text`, replacing the bytes that `entity` names (nullptr for the others).
template <typename Entity>
void append_escaped(std::string& out, std::string_view text, Entity entity) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* replacement = nullptr;
        std::string reference;
        std::size_t length = 1;
        char32_t code = 0;
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            replacement = "&nbsp;";
            length = 2;
        } else if (const std::size_t raw = unreadable_raw(text, i, code); raw > 0) {
            reference = fmt::format("&#x{:X};", static_cast<std::uint32_t>(code));
            replacement = reference.c_str();
            length = raw;
        } else {
            replacement = entity(text[i]);
        }
        if (replacement == nullptr)
            continue;
        out.append(text, run, i - run);
        out += replacement;
        i += length - 1;
        run = i + 1;
    }
    out.append(text, run);
}

// A carriage return is written as a reference because the parser turns a literal one into a line
// feed.
const char* text_entity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

// Beyond what the parser needs, a value never holds a quote of either kind, '<', '>' or '=': a
// tool that reads the result as text (a pattern over `src="..."` inside `<img ...>`, say) then
// finds the only `<img` in the output to be a tag and cannot pair quotes across attributes.
const char* attribute_entity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '=':
        return "&#61;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

bool is_one_of(GumboTag tag, std::initializer_list<GumboTag> tags) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_heading(GumboTag tag) {
    return is_one_of(
        tag, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
}

// Where table rows and sections are, anything else is moved out in front of the table.
bool is_table_structure(GumboTag tag) {
    return is_one_of(tag, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
                           GUMBO_TAG_TR});
}

// The start tags, among those that can be written, that close a p in button scope.
bool closes_p(GumboTag tag) {
    return is_heading(tag) ||
           is_one_of(tag, {GUMBO_TAG_ADDRESS, GUMBO_TAG_MAIN,       GUMBO_TAG_SECTION,
                           GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
                           GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,    GUMBO_TAG_DIV,
                           GUMBO_TAG_DL,      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                           GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,     GUMBO_TAG_HGROUP,
                           GUMBO_TAG_NAV,     GUMBO_TAG_OL,         GUMBO_TAG_P,
                           GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,         GUMBO_TAG_PRE,
                           GUMBO_TAG_LI,      GUMBO_TAG_DD,         GUMBO_TAG_DT,
                           GUMBO_TAG_TABLE,   GUMBO_TAG_HR});
}

// The parser's "special" elements among those that can hold content here, except div and p:
// looking for an li (or dd, dt) to close, the parser stops at one of these.
bool stops_list_item_search(GumboTag tag) {
    return is_heading(tag) ||
           is_one_of(
               tag, {GUMBO_TAG_ADDRESS, GUMBO_TAG_MAIN,     GUMBO_TAG_SECTION,    GUMBO_TAG_TFOOT,
                     GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CAPTION,
                     GUMBO_TAG_CENTER,  GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,         GUMBO_TAG_DETAILS,
                     GUMBO_TAG_DL,      GUMBO_TAG_DT,       GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                     GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_LI,
                     GUMBO_TAG_NAV,     GUMBO_TAG_OL,       GUMBO_TAG_PRE,        GUMBO_TAG_STYLE,
                     GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE,    GUMBO_TAG_TBODY,      GUMBO_TAG_TD,
                     GUMBO_TAG_TH,      GUMBO_TAG_THEAD,    GUMBO_TAG_TR,         GUMBO_TAG_UL});
}

} // namespace

bool is_void(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_WBR:
        return true;
    default:
        return false;
    }
}

void append_text(std::string& out, std::string_view text) {
    append_escaped(out, text, text_entity);
}

void append_attribute_value(std::string& out, std::string_view value) {
    append_escaped(out, value, attribute_entity);
}

// A style sheet is raw text: it ends at the first "</style" whatever precedes it, and it is where
// a reader of the text would look for "<img". So no '<' is written except the one of "<!--",
// which newsletters put around their rules and which matters to neither. Everywhere else '<' is
// at most a character inside a CSS string or comment, and the CSS escape "\3c " keeps its meaning
// there.
void append_style_sheet(std::string& out, std::string_view css) {
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (c == '<' && css.substr(i, 4) != "<!--")
            out += backslashes % 2 == 1 ? "3c " : "\\3c "; // after a lone '\' it is escaped already
        else
            out += c;
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
}

bool opens_plainly(const Context& parent, GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
        return parent.tag == GUMBO_TAG_TABLE;
    case GUMBO_TAG_TR:
        return parent.tag == GUMBO_TAG_TBODY || parent.tag == GUMBO_TAG_THEAD ||
               parent.tag == GUMBO_TAG_TFOOT;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
        return parent.tag == GUMBO_TAG_TR;
    case GUMBO_TAG_COL:
        return parent.tag == GUMBO_TAG_COLGROUP;
    default:
        break;
    }
    if (is_table_structure(parent.tag))
        return tag == GUMBO_TAG_STYLE;
    if (parent.tag == GUMBO_TAG_COLGROUP)
        return false;
    if (closes_p(tag) && parent.p_in_button_scope)
        return false;
    if (is_heading(tag) && is_heading(parent.tag))
        return false;
    if (tag == GUMBO_TAG_LI && parent.li_reachable)
        return false;
    if ((tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) && parent.dd_dt_reachable)
        return false;
    if (tag == GUMBO_TAG_A && parent.a_open)
        return false;
    // These close an open p, li, dd, dt, rp or rt (rt and rp also an rtc) when inside a ruby.
    if (tag == GUMBO_TAG_RT || tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RTC)
        return !is_one_of(parent.tag, {GUMBO_TAG_P, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT,
                                       GUMBO_TAG_RP, GUMBO_TAG_RT}) &&
               !(tag == GUMBO_TAG_RTC && parent.tag == GUMBO_TAG_RTC);
    return true;
}

// Only white space stays where a table's rows and columns go.
bool text_stays(const Context& parent, std::string_view text) {
    if (!is_table_structure(parent.tag) && parent.tag != GUMBO_TAG_COLGROUP)
        return true;
    return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

Context enter(const Context& parent, GumboTag tag) {
    Context child = parent;
    child.tag = tag;
    bool cell = is_one_of(tag, {GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION});
    if (tag == GUMBO_TAG_P)
        child.p_in_button_scope = true;
    else if (cell || tag == GUMBO_TAG_TABLE)
        child.p_in_button_scope = false;
    if (tag == GUMBO_TAG_A)
        child.a_open = true;
    else if (cell)
        child.a_open = false;
    bool stops = stops_list_item_search(tag);
    child.li_reachable = tag == GUMBO_TAG_LI || (parent.li_reachable && !stops);
    child.dd_dt_reachable =
        tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT || (parent.dd_dt_reachable && !stops);
    return child;
}

} // namespace quillmere::html::writer
