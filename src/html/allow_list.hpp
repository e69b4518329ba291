// Inside the html module: what the sanitiser lets pass, in a fragment and in a mail's whole
// document: elements with the attributes each may keep and the addresses an attribute may hold.
#pragma once

#include <gumbo.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::html::allow {

// The rules by gumbo's tag numbers, so that a lookup costs one index.
class AllowList {
public:
    enum class Kind { fragment, document };
    explicit AllowList(Kind kind);

    struct Element {
        bool allowed = false;
        std::vector<std::string_view> attributes;
    };

    // Elements from SVG or MathML are never allowed: an <svg><style> or a <math><a> only shares
    // its name with the HTML element.
    const Element* find(const GumboElement& element) const {
        if (picture_.allowed && is_picture(element))
            return &picture_;
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || element.tag >= GUMBO_TAG_LAST)
            return nullptr;
        const Element& rule = elements_[element.tag];
        return rule.allowed ? &rule : nullptr;
    }

    // The parser predates <picture>, which mail uses for its dark-mode logos: it comes as an
    // unknown element, told by its name. The only unknown element a document keeps.
    static bool is_picture(const GumboElement& element);

private:
    std::array<Element, GUMBO_TAG_LAST + 1> elements_{};
    Element picture_;
};

// The fragment's elements (sanitize), and the document's (sanitize_document): those and a few
// more, the picture among them.
const AllowList& allow_list();
const AllowList& document_allow_list();

// Whether an element under `rule` may keep attribute `name`, as its own or as one every element
// may keep.
bool attribute_allowed(const AllowList::Element& rule, std::string_view name);

// Whether the value of attribute `name` is an address, to be checked by url_allowed.
bool is_url_attribute(std::string_view name);

// Whether a document's element `tag` may keep attribute `name`: whatever draws or describes the
// mail (class, id, style, the presentational attributes, aria-* and data-*), on any kept element.
// Only `a` and `link` keep an href: another link would navigate the frame itself.
bool document_attribute_allowed(GumboTag tag, std::string_view name);

// The same as is_url_attribute for the document's attributes (background among them; srcset is
// checked by srcset_allowed).
bool is_document_url_attribute(std::string_view name);

// Whether every address of a srcset passes as an image's own would. Candidates are read as the
// browser reads them: an address is a run without spaces (commas inside it, as in a data:
// address, belong to it, trailing ones end the candidate), then descriptors up to a comma.
bool srcset_allowed(std::string_view value);

// Whether a <link> is one the document keeps: a style sheet from the web, which the frame's
// policy holds back like an image until the user asks.
bool linked_style_sheet(const GumboElement& element);

// Whether `url` may stay: a relative address or one of a listed scheme, and a raster data:
// address for an image's source only.
bool url_allowed(std::string_view url, bool image_source);

// The Content-ID a cid: address names (RFC 2392: the id without its angle brackets, with
// percent-encoding), or nothing when it is no cid: address.
std::optional<std::string> content_id_of(std::string_view url);

// Every `a` gets this rel in place of its own.
inline constexpr std::string_view link_relation = "noopener noreferrer";

} // namespace quillmere::html::allow
