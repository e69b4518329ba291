// HTML cleaning with gumbo: parse the way the viewer's div will, walk the tree keeping what the
// allow-lists admit, and write the result back as markup that parses to the same tree.
#include "html/sanitize.hpp"

#include "html/tree.hpp"
#include "util/utf8.hpp"

#include <gumbo.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::html {
namespace {

// ---- What may pass ----

// Attribute names are separated by spaces. `rel` is absent on purpose: every `a` gets our own.
struct ElementRule {
    std::string_view name;
    std::string_view attributes;
};

constexpr ElementRule element_rules[] = {
    {"a", "href hreflang target"},
    {"abbr", ""},
    {"acronym", ""},
    {"area", ""},
    {"article", ""},
    {"aside", ""},
    {"b", ""},
    {"bdi", ""},
    {"bdo", "dir"},
    {"big", ""},
    {"blockquote", "cite"},
    {"br", ""},
    {"caption", ""},
    {"center", ""},
    {"cite", ""},
    {"code", ""},
    {"col", "align char charoff span"},
    {"colgroup", "align char charoff span"},
    {"data", ""},
    {"dd", ""},
    {"del", "cite datetime"},
    {"details", ""},
    {"dfn", ""},
    {"div", "style class"},
    {"dl", ""},
    {"dt", ""},
    {"em", ""},
    {"figcaption", ""},
    {"figure", ""},
    {"font", "color size face"},
    {"footer", ""},
    {"h1", ""},
    {"h2", ""},
    {"h3", ""},
    {"h4", ""},
    {"h5", ""},
    {"h6", ""},
    {"header", ""},
    {"hgroup", ""},
    {"hr", "align size width"},
    {"i", ""},
    {"img", "align alt height src width style"},
    {"ins", "cite datetime"},
    {"kbd", ""},
    {"li", ""},
    {"map", ""},
    {"mark", ""},
    {"nav", ""},
    {"ol", "start"},
    {"p", "style"},
    {"pre", ""},
    {"q", "cite"},
    {"rp", ""},
    {"rt", ""},
    {"rtc", ""},
    {"ruby", ""},
    {"s", ""},
    {"samp", ""},
    {"small", ""},
    {"span", "style class"},
    {"strike", ""},
    {"strong", ""},
    {"style", ""},
    {"sub", ""},
    {"summary", ""},
    {"sup", ""},
    {"table", "align char charoff summary style width cellpadding cellspacing border"},
    {"tbody", "align char charoff"},
    {"td", "align char charoff colspan headers rowspan style width valign"},
    {"th", "align char charoff colspan headers rowspan scope style width valign"},
    {"thead", "align char charoff"},
    {"time", ""},
    {"tr", "align char charoff"},
    {"tt", ""},
    {"u", ""},
    {"ul", ""},
    {"var", ""},
    {"wbr", ""},
};

constexpr std::string_view attributes_on_every_element[] = {"lang", "title"};

// The attributes above whose value is an address.
constexpr std::string_view url_attributes[] = {"cite", "href", "src"};

constexpr std::string_view url_schemes[] = {
    "bitcoin", "ftp",    "ftps", "geo", "http",   "https", "im",          "irc", "ircs",
    "magnet",  "mailto", "mms",  "mx",  "news",   "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",    "tel",  "url", "webcal", "wtai",  "xmpp",
};

constexpr std::string_view link_relation = "noopener noreferrer";

bool contains(auto const& list, std::string_view name) {
    for (std::string_view entry : list)
        if (entry == name)
            return true;
    return false;
}

// The rules by gumbo's tag numbers, so that a lookup costs one index.
class AllowList {
public:
    AllowList() {
        for (const ElementRule& rule : element_rules) {
            GumboTag tag = gumbo_tag_enum(std::string(rule.name).c_str());
            Element& element = elements_[tag];
            element.allowed = true;
            std::string_view rest = rule.attributes;
            while (!rest.empty()) {
                std::size_t space = rest.find(' ');
                element.attributes.push_back(rest.substr(0, space));
                rest =
                    space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
            }
        }
        // An unknown name would have landed on the slot for unknown tags, letting every custom
        // element through.
        if (elements_[GUMBO_TAG_UNKNOWN].allowed)
            std::abort();
    }

    struct Element {
        bool allowed = false;
        std::vector<std::string_view> attributes;
    };

    // Elements from SVG or MathML are never allowed: an <svg><style> or a <math><a> only shares
    // its name with the HTML element.
    const Element* find(const GumboElement& element) const {
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || element.tag >= GUMBO_TAG_LAST)
            return nullptr;
        const Element& rule = elements_[element.tag];
        return rule.allowed ? &rule : nullptr;
    }

private:
    std::array<Element, GUMBO_TAG_LAST + 1> elements_{};
};

const AllowList& allow_list() {
    static const AllowList list;
    return list;
}

bool is_ascii_space_or_control(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An address the way the browser reads it: leading controls and spaces stripped, tabs and line
// breaks removed anywhere ("java\tscript:" is javascript:).
std::string browser_reading(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && is_ascii_space_or_control(url[start]))
        ++start;
    std::string out;
    for (std::size_t i = start; i < url.size(); ++i)
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r')
            out += url[i];
    return out;
}

// The scheme, lower case: what precedes the first ':' before any '/', '?' or '#'; empty for a
// relative address, which resolves against the page and is harmless.
std::string scheme_of(std::string_view read) {
    std::string scheme;
    for (char c : read) {
        if (c == '/' || c == '?' || c == '#')
            return {};
        if (c == ':')
            return scheme;
        scheme += ascii_lower(c);
    }
    return {};
}

// Raster formats only: a picture decoded from these runs nothing, whatever its bytes.
constexpr std::string_view inline_image_types[] = {
    "image/png", "image/gif", "image/jpeg", "image/jpg",    "image/pjpeg",
    "image/webp", "image/avif", "image/bmp", "image/x-icon", "image/vnd.microsoft.icon",
};

// data:<raster type> followed by its parameters or its data.
bool is_inline_image(std::string_view read) {
    std::string lowered;
    for (char c : read.substr(0, 40))
        lowered += ascii_lower(c);
    for (std::string_view type : inline_image_types) {
        const std::string prefix = "data:" + std::string(type);
        if (lowered.starts_with(prefix) && lowered.size() > prefix.size() &&
            (lowered[prefix.size()] == ';' || lowered[prefix.size()] == ','))
            return true;
    }
    return false;
}

bool url_allowed(std::string_view url, bool image_source) {
    const std::string read = browser_reading(url);
    const std::string scheme = scheme_of(read);
    if (scheme.empty())
        return true;
    if (scheme == "data")
        return image_source && is_inline_image(read);
    return contains(url_schemes, scheme);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The Content-ID a cid: address names (RFC 2392: the id without its angle brackets, with
// percent-encoding), or nothing when it is no cid: address.
std::optional<std::string> content_id_of(std::string_view url) {
    const std::string read = browser_reading(url);
    if (scheme_of(read) != "cid")
        return std::nullopt;
    std::string id;
    for (std::size_t i = 4; i < read.size(); ++i) {
        if (read[i] == '%' && i + 2 < read.size() && hex_digit(read[i + 1]) >= 0 &&
            hex_digit(read[i + 2]) >= 0) {
            id += static_cast<char>(hex_digit(read[i + 1]) * 16 + hex_digit(read[i + 2]));
            i += 2;
        } else {
            id += read[i];
        }
    }
    return id;
}

// ---- Writing markup ----

bool is_void(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_WBR:
        return true;
    default:
        return false;
    }
}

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

// ---- Markup that parses back as written ----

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

bool is_one_of(GumboTag tag, std::initializer_list<GumboTag> tags) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_heading(GumboTag tag) {
    return is_one_of(
        tag, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
}

// Where table rows and sections are, anything else is moved out in front of the table.
bool is_table_structure(GumboTag tag) {
    return is_one_of(tag, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TR});
}

// The start tags, among those that can be written, that close a p in button scope.
bool closes_p(GumboTag tag) {
    return is_heading(tag) ||
           is_one_of(tag, {GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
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
               tag, {GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CAPTION,
                     GUMBO_TAG_CENTER,  GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,         GUMBO_TAG_DETAILS,
                     GUMBO_TAG_DL,      GUMBO_TAG_DT,       GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                     GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_LI,
                     GUMBO_TAG_NAV,     GUMBO_TAG_OL,       GUMBO_TAG_PRE,        GUMBO_TAG_STYLE,
                     GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE,    GUMBO_TAG_TBODY,      GUMBO_TAG_TD,
                     GUMBO_TAG_TH,      GUMBO_TAG_THEAD,    GUMBO_TAG_TR,         GUMBO_TAG_UL});
}

// Whether a start tag written inside `parent` is parsed as a new child of it and nothing else.
bool opens_plainly(const Context& parent, GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
        return parent.tag == GUMBO_TAG_TABLE;
    case GUMBO_TAG_TR:
        return parent.tag == GUMBO_TAG_TBODY || parent.tag == GUMBO_TAG_THEAD;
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

class Cleaner {
public:
    // Text only: no element at all, for input whose tree does not settle (see sanitize_html).
    Cleaner(std::string& out, bool text_only, const PartResolver& parts)
        : out_(out), text_only_(text_only), parts_(parts) {}

    // Iterative, since the nesting of a message has no limit.
    void write_children_of(const GumboNode* root) {
        struct Open {
            const GumboVector* children;
            unsigned next;
            const char* end_tag; // nullptr when the element itself was dropped
            Context context;     // of the output, where this element's content goes
        };
        std::vector<Open> open{{&root->v.element.children, 0, nullptr, Context{}}};
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next == top.children->length) {
                if (top.end_tag != nullptr) {
                    out_ += "</";
                    out_ += top.end_tag;
                    out_ += '>';
                }
                open.pop_back();
                continue;
            }
            const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
            switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                write_text(node->v.text.text, top.context);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboElement& element = node->v.element;
                const AllowList::Element* rule = text_only_ ? nullptr : allow_list().find(element);
                if (rule == nullptr) {
                    // Dropped, content kept; but in text-only output a style sheet is noise.
                    if (!(text_only_ && element.tag == GUMBO_TAG_STYLE))
                        open.push_back({&element.children, 0, nullptr, top.context});
                    break;
                }
                plain_ = plain_ && opens_plainly(top.context, element.tag);
                Context inside = enter(top.context, element.tag);
                write_start_tag(element, *rule);
                if (!is_void(element.tag))
                    open.push_back(
                        {&element.children, 0, gumbo_normalized_tagname(element.tag), inside});
                break;
            }
            default: // comments
                break;
            }
        }
    }

    // Whether parsing the output gives back the tree it was written from, as far as the rules
    // above can tell; false means "maybe not".
    bool plain() const { return plain_; }

private:
    void write_text(std::string_view text, const Context& context) {
        plain_ = plain_ && text_stays(context, text);
        if (context.tag == GUMBO_TAG_STYLE) {
            append_style_sheet(out_, text);
            return;
        }
        // The parser drops a line feed right after <pre>; one that belongs to the content needs
        // another in front of it.
        if (out_.size() == pre_content_ && text.starts_with('\n'))
            out_ += '\n';
        append_escaped(out_, text, text_entity);
    }

    void write_start_tag(const GumboElement& element, const AllowList::Element& rule) {
        out_ += '<';
        out_ += gumbo_normalized_tagname(element.tag);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string_view name = attribute->name;
            if (!contains(rule.attributes, name) && !contains(attributes_on_every_element, name))
                continue;
            std::string_view value = attribute->value;
            const bool image_source = element.tag == GUMBO_TAG_IMG && name == "src";
            std::optional<std::string> part;
            if (image_source && parts_)
                if (const auto id = content_id_of(value)) {
                    part = parts_(*id);
                    if (!part)
                        continue;
                    value = *part;
                }
            if (contains(url_attributes, name) && !url_allowed(value, image_source))
                continue;
            out_ += ' ';
            out_ += name;
            out_ += "=\"";
            append_escaped(out_, value, attribute_entity);
            out_ += '"';
        }
        if (element.tag == GUMBO_TAG_A) {
            out_ += " rel=\"";
            out_ += link_relation;
            out_ += '"';
        }
        out_ += '>';
        if (element.tag == GUMBO_TAG_PRE)
            pre_content_ = out_.size();
    }

    std::string& out_;
    bool text_only_;
    const PartResolver& parts_;
    bool plain_ = true;
    std::size_t pre_content_ = std::string::npos;
};

struct Pass {
    std::string markup;
    bool plain; // see Cleaner::plain
};

// One pass: parse, and write back what may pass. Nothing when gumbo gave up.
//
// The viewer writes the result into the body of a standards-mode document (its preview frame). Gumbo 0.10.1 can parse a
// fragment for such a context, but there it follows an old rule for HTML tags inside svg or math:
// "<svg><p>x</p>" keeps an SVG p, where browsers now close the svg and make an HTML p. So this
// parses a document whose body has already begun: the doctype keeps it out of quirks mode (where
// a table would not close an open p), and the explicit <body> keeps a <title> or <style> from the
// message's head where it stands and has a <frameset> ignored instead of replacing the body, as
// in a div. Head and body are then dropped like any element outside the lists.
std::optional<Pass> clean(std::string_view html, const PartResolver& parts,
                          bool text_only = false) {
    // A document past the bound on tree building is parsed as its text and line breaks.
    std::unique_ptr<Tree> tree = Tree::parse(html, "<!DOCTYPE html><body>");
    if (tree == nullptr)
        return std::nullopt;
    Pass pass{{}, true};
    pass.markup.reserve(html.size());
    Cleaner cleaner(pass.markup, text_only, parts);
    cleaner.write_children_of(tree->root());
    pass.plain = cleaner.plain();
    // Formatting elements the parser reopened come out written in full, so the output can be
    // longer and deeper than the markup and fall past the bound that the markup kept within. Read
    // again it would be flattened, so it does not stand as it is.
    if (pass.plain && !tree->flattened()) {
        std::size_t budget = tree_budget(pass.markup);
        pass.plain = tree_cost(pass.markup, budget) <= budget;
    }
    return pass;
}

// Mail settles at once or after one more pass. Markup that needs many more is built to keep the
// parser restructuring (say a link misnested around dozens of nested blocks), one level a pass,
// and gets its text only.
constexpr int max_rounds = 4;

} // namespace

std::string sanitize(std::string_view html, const PartResolver& parts) {
    // Dropping an element while keeping its content can build a tree the parser never would: a
    // row hoisted out of a dropped element straight into a table, a div inside a p. Parsing such
    // markup again rebuilds it differently, and the page would then show another tree than the
    // one checked here. Where the rules above cannot vouch for the output, cleaning it again
    // settles it: once a pass changes nothing, its input parses to exactly the tree it describes.
    // Parts are resolved in the first pass; later passes read the addresses put in their place.
    static const PartResolver no_parts;
    std::optional<Pass> pass = clean(html, parts);
    for (int round = 0; pass && !pass->plain && round < max_rounds; ++round) {
        std::optional<Pass> again = clean(pass->markup, no_parts);
        if (again && again->markup == pass->markup)
            return util::sanitize_utf8(pass->markup);
        pass = std::move(again);
    }
    // Still restructuring: the text alone settles at once.
    if (pass && !pass->plain)
        pass = clean(pass->markup, no_parts, true);
    // Markup that gumbo cannot parse shows nothing rather than something unchecked. A character
    // reference past U+10FFFF comes out of gumbo as bytes that are not UTF-8.
    return pass ? util::sanitize_utf8(pass->markup) : std::string();
}

} // namespace quillmere::html
