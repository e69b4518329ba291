// Inside the html module: what the sanitiser lets pass, elements with the attributes each may
// keep and the addresses an attribute may hold.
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
    AllowList();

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

const AllowList& allow_list();

// Whether an element under `rule` may keep attribute `name`, as its own or as one every element
// may keep.
bool attribute_allowed(const AllowList::Element& rule, std::string_view name);

// Whether the value of attribute `name` is an address, to be checked by url_allowed.
bool is_url_attribute(std::string_view name);

// Whether `url` may stay: a relative address or one of a listed scheme, and a raster data:
// address for an image's source only.
bool url_allowed(std::string_view url, bool image_source);

// The Content-ID a cid: address names (RFC 2392: the id without its angle brackets, with
// percent-encoding), or nothing when it is no cid: address.
std::optional<std::string> content_id_of(std::string_view url);

// Every `a` gets this rel in place of its own.
inline constexpr std::string_view link_relation = "noopener noreferrer";

} // namespace quillmere::html::allow
