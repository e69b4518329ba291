// The sanitiser's allow-lists: the elements and attributes that may pass, in a fragment and in a
// mail's whole document, and the addresses an attribute may hold (listed schemes, raster data:
// images, cid: names of the message's parts).
#include "html/allow_list.hpp"

#include <cstddef>
#include <cstdlib>

namespace quillmere::html::allow {
namespace {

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

// A mail's whole document goes into a frame of its own, which runs no script, has no origin and
// loads nothing remote until the user asks: there the lists above only changed the mail. So the
// document keeps every element above and these, and on each of them every attribute that draws
// or describes the mail; what runs, navigates or fetches by itself still goes.
constexpr std::string_view document_elements[] = {"address", "link", "main", "section", "source",
                                                  "tfoot"};

constexpr std::string_view document_attributes[] = {
    "abbr",        "align",      "alink",      "alt",          "axis",        "background",
    "bgcolor",     "border",     "cellpadding", "cellspacing", "char",        "charoff",
    "cite",        "class",      "clear",      "color",        "colspan",     "compact",
    "coords",      "datetime",   "dir",        "face",         "frame",       "headers",
    "height",      "href",       "hreflang",   "hspace",       "id",          "lang",
    "leftmargin",  "link",       "marginheight", "marginwidth", "media",      "noshade",
    "nowrap",      "open",       "reversed",   "role",         "rowspan",     "rules",
    "scope",       "shape",      "size",       "sizes",        "span",        "src",
    "srcset",      "start",      "style",      "summary",      "target",      "text",
    "title",       "topmargin",  "type",       "usemap",       "valign",      "value",
    "vlink",       "vspace",     "width",
};

constexpr std::string_view document_attribute_prefixes[] = {"aria-", "data-"};

// The attributes of the document whose value is an address, besides srcset.
constexpr std::string_view document_url_attributes[] = {"background", "cite", "href", "src"};

// The attributes above whose value is an address.
constexpr std::string_view url_attributes[] = {"cite", "href", "src"};

constexpr std::string_view url_schemes[] = {
    "bitcoin", "ftp",    "ftps", "geo", "http",   "https", "im",          "irc", "ircs",
    "magnet",  "mailto", "mms",  "mx",  "news",   "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",    "tel",  "url", "webcal", "wtai",  "xmpp",
};

bool contains(auto const& list, std::string_view name) {
    for (std::string_view entry : list)
        if (entry == name)
            return true;
    return false;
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

} // namespace

AllowList::AllowList(Kind kind) {
    if (kind == Kind::document)
        for (std::string_view name : document_elements)
            elements_[gumbo_tag_enum(std::string(name).c_str())].allowed = true;
    for (const ElementRule& rule : element_rules) {
        GumboTag tag = gumbo_tag_enum(std::string(rule.name).c_str());
        Element& element = elements_[tag];
        element.allowed = true;
        std::string_view rest = rule.attributes;
        while (!rest.empty()) {
            std::size_t space = rest.find(' ');
            element.attributes.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
    }
    // An unknown name would have landed on the slot for unknown tags, letting every custom
    // element through.
    if (elements_[GUMBO_TAG_UNKNOWN].allowed)
        std::abort();
    picture_.allowed = kind == Kind::document;
}

bool AllowList::is_picture(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN || element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return false;
    GumboStringPiece name = element.original_tag;
    gumbo_tag_from_original_text(&name);
    constexpr std::string_view picture = "picture";
    if (name.length != picture.size())
        return false;
    for (std::size_t i = 0; i < name.length; ++i)
        if (ascii_lower(name.data[i]) != picture[i])
            return false;
    return true;
}

const AllowList& allow_list() {
    static const AllowList list(AllowList::Kind::fragment);
    return list;
}

const AllowList& document_allow_list() {
    static const AllowList list(AllowList::Kind::document);
    return list;
}

bool document_attribute_allowed(GumboTag tag, std::string_view name) {
    if (name == "href")
        return tag == GUMBO_TAG_A || tag == GUMBO_TAG_LINK;
    if (contains(document_attributes, name))
        return true;
    for (std::string_view prefix : document_attribute_prefixes)
        if (name.size() > prefix.size() && name.starts_with(prefix))
            return true;
    return false;
}

bool is_document_url_attribute(std::string_view name) {
    return contains(document_url_attributes, name);
}

bool srcset_allowed(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (is_html_space(value[i]) || value[i] == ','))
            ++i;
        const std::size_t start = i;
        while (i < value.size() && !is_html_space(value[i]))
            ++i;
        std::string_view url = value.substr(start, i - start);
        const bool ended = url.ends_with(',');
        while (url.ends_with(','))
            url.remove_suffix(1);
        if (!url.empty() && !url_allowed(url, true))
            return false;
        if (ended)
            continue;
        for (int depth = 0; i < value.size() && !(value[i] == ',' && depth == 0); ++i)
            depth += value[i] == '(' ? 1 : value[i] == ')' ? -1 : 0;
    }
    return true;
}

bool linked_style_sheet(const GumboElement& element) {
    const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
    const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
    if (rel == nullptr || href == nullptr)
        return false;
    bool style_sheet = false;
    std::string_view tokens = rel->value;
    while (!tokens.empty()) {
        std::size_t end = 0;
        while (end < tokens.size() && !is_html_space(tokens[end]))
            ++end;
        std::string token;
        for (char c : tokens.substr(0, end))
            token += ascii_lower(c);
        style_sheet = style_sheet || token == "stylesheet";
        tokens.remove_prefix(end < tokens.size() ? end + 1 : end);
    }
    const std::string scheme = scheme_of(browser_reading(href->value));
    return style_sheet && (scheme == "http" || scheme == "https");
}

bool attribute_allowed(const AllowList::Element& rule, std::string_view name) {
    return contains(rule.attributes, name) || contains(attributes_on_every_element, name);
}

bool is_url_attribute(std::string_view name) {
    return contains(url_attributes, name);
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

} // namespace quillmere::html::allow
