// HTML cleaning with gumbo: parse the way the viewer's frame will, walk the tree keeping what the
// allow-lists admit, and write the result back as markup that parses to the same tree.
#include "html/sanitize.hpp"

#include "html/allow_list.hpp"
#include "html/markup_writer.hpp"
#include "html/tree.hpp"
#include "util/utf8.hpp"

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::html {
namespace {

using allow::AllowList;
using writer::Context;

enum class Mode { fragment, document };

// What a browser never shows of a document: code, inert templates, the title, and the raw text of
// elements whose content only shows where they are not supported.
bool content_unseen(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
        return true;
    default:
        return false;
    }
}

// The only unknown element that is ever written is a picture (AllowList::is_picture).
const char* name_of(const GumboElement& element) {
    return element.tag == GUMBO_TAG_UNKNOWN ? "picture" : gumbo_normalized_tagname(element.tag);
}

class Cleaner {
public:
    // Text only: no element at all, for input whose tree does not settle (see sanitize).
    Cleaner(std::string& out, Mode mode, bool text_only, const PartResolver& parts)
        : out_(out), mode_(mode), text_only_(text_only), parts_(parts),
          allow_list_(mode == Mode::document ? allow::document_allow_list()
                                             : allow::allow_list()) {}

    // The whole document: the doctype that keeps the frame out of quirks mode, the html element,
    // the head's style sheets and the body, each with what it may keep.
    void write_document(const GumboNode* html) {
        out_ += "<!DOCTYPE html>";
        if (text_only_) {
            out_ += "<html><head></head><body>";
        } else {
            write_start_tag(html->v.element, nullptr);
            out_ += "<head>";
        }
        const GumboNode* body = nullptr;
        for (unsigned i = 0; i < html->v.element.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(html->v.element.children.data[i]);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            if (child->v.element.tag == GUMBO_TAG_BODY)
                body = child;
            else if (child->v.element.tag == GUMBO_TAG_HEAD && !text_only_)
                write_head(child->v.element);
        }
        if (!text_only_) {
            out_ += "</head>";
            if (body != nullptr)
                write_start_tag(body->v.element, nullptr);
            else
                out_ += "<body>";
        }
        if (body != nullptr)
            write_children_of(body);
        out_ += "</body></html>";
    }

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
                const AllowList::Element* rule = text_only_ ? nullptr : allow_list_.find(element);
                if (rule != nullptr && element.tag == GUMBO_TAG_LINK &&
                    !allow::linked_style_sheet(element))
                    break;
                if (rule == nullptr) {
                    // Dropped, content kept; but in text-only output a style sheet is noise, and
                    // a document shows what a browser shows.
                    const bool unseen = (text_only_ && element.tag == GUMBO_TAG_STYLE) ||
                                        (mode_ == Mode::document && content_unseen(element.tag));
                    if (!unseen)
                        open.push_back({&element.children, 0, nullptr, top.context});
                    break;
                }
                plain_ = plain_ && writer::opens_plainly(top.context, element.tag);
                Context inside = writer::enter(top.context, element.tag);
                write_start_tag(element, rule);
                if (!writer::is_void(element.tag))
                    open.push_back({&element.children, 0, name_of(element), inside});
                break;
            }
            default: // comments
                break;
            }
        }
    }

    // Whether parsing the output gives back the tree it was written from, as far as
    // writer::opens_plainly and writer::text_stays can tell; false means "maybe not".
    bool plain() const { return plain_; }

private:
    void write_text(std::string_view text, const Context& context) {
        plain_ = plain_ && writer::text_stays(context, text);
        if (context.tag == GUMBO_TAG_STYLE) {
            writer::append_style_sheet(out_, text);
            return;
        }
        // The parser drops a line feed right after <pre>; one that belongs to the content needs
        // another in front of it.
        if (out_.size() == pre_content_ && text.starts_with('\n'))
            out_ += '\n';
        writer::append_text(out_, text);
    }

    // The head keeps its style sheets, in their place before the body, and nothing else.
    void write_head(const GumboElement& head) {
        for (unsigned i = 0; i < head.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(head.children.data[i]);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            const GumboElement& element = child->v.element;
            if (element.tag == GUMBO_TAG_LINK && allow::linked_style_sheet(element)) {
                write_start_tag(element, allow_list_.find(element));
            } else if (element.tag == GUMBO_TAG_STYLE) {
                write_start_tag(element, allow_list_.find(element));
                for (unsigned k = 0; k < element.children.length; ++k) {
                    const auto* text = static_cast<const GumboNode*>(element.children.data[k]);
                    if (text->type == GUMBO_NODE_TEXT || text->type == GUMBO_NODE_WHITESPACE)
                        writer::append_style_sheet(out_, text->v.text.text);
                }
                out_ += "</style>";
            }
        }
    }

    bool admits(const GumboElement& element, const AllowList::Element* rule,
                std::string_view name) const {
        if (mode_ == Mode::document)
            return allow::document_attribute_allowed(element.tag, name);
        return rule != nullptr && allow::attribute_allowed(*rule, name);
    }

    bool is_url_attribute(std::string_view name) const {
        return mode_ == Mode::document ? allow::is_document_url_attribute(name)
                                       : allow::is_url_attribute(name);
    }

    // `rule` is null for the document's html and body, which the allow-lists do not name.
    void write_start_tag(const GumboElement& element, const AllowList::Element* rule) {
        out_ += '<';
        out_ += name_of(element);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string_view name = attribute->name;
            if (!admits(element, rule, name))
                continue;
            std::string_view value = attribute->value;
            // Pictures: an image's source and a picture's, and the backgrounds of cells and of
            // the body; each may be an inline raster picture.
            const bool image_source =
                ((element.tag == GUMBO_TAG_IMG || element.tag == GUMBO_TAG_SOURCE) &&
                 name == "src") ||
                name == "background";
            if (name == "srcset" && !allow::srcset_allowed(value))
                continue;
            std::optional<std::string> part;
            if (image_source && parts_)
                if (const auto id = allow::content_id_of(value)) {
                    part = parts_(*id);
                    if (!part)
                        continue;
                    value = *part;
                }
            if (is_url_attribute(name) && !allow::url_allowed(value, image_source))
                continue;
            out_ += ' ';
            out_ += name;
            out_ += "=\"";
            writer::append_attribute_value(out_, value);
            out_ += '"';
        }
        if (element.tag == GUMBO_TAG_A) {
            out_ += " rel=\"";
            out_ += allow::link_relation;
            out_ += '"';
        } else if (element.tag == GUMBO_TAG_LINK) {
            out_ += " rel=\"stylesheet\"";
        }
        out_ += '>';
        if (element.tag == GUMBO_TAG_PRE)
            pre_content_ = out_.size();
    }

    std::string& out_;
    Mode mode_;
    bool text_only_;
    const PartResolver& parts_;
    const AllowList& allow_list_;
    bool plain_ = true;
    std::size_t pre_content_ = std::string::npos;
};

struct Pass {
    std::string markup;
    bool plain; // see Cleaner::plain
};

// One pass: parse, and write back what may pass. Nothing when gumbo gave up.
//
// The viewer writes the result into the body of a standards-mode document (its preview frame).
// Gumbo 0.10.1 can parse a fragment for such a context, but there it follows an old rule for HTML
// tags inside svg or math: "<svg><p>x</p>" keeps an SVG p, where browsers now close the svg and
// make an HTML p. So this parses a document whose body has already begun: the doctype keeps it out
// of quirks mode (where a table would not close an open p), and the explicit <body> keeps a <title>
// or <style> from the message's head where it stands and has a <frameset> ignored instead of
// replacing the body, as in a div. Head and body are then dropped like any element outside the
// lists.
//
// A whole document is parsed as the frame will parse it: a srcdoc document is never in quirks
// mode, whatever its doctype, so the doctype in front decides and the mail's own is ignored.
std::optional<Pass> clean(std::string_view html, const PartResolver& parts, Mode mode,
                          bool text_only = false) {
    // A document past the bound on tree building is parsed as its text and line breaks.
    std::unique_ptr<Tree> tree =
        Tree::parse(html, mode == Mode::document ? "<!DOCTYPE html>" : "<!DOCTYPE html><body>");
    if (tree == nullptr)
        return std::nullopt;
    Pass pass{{}, true};
    pass.markup.reserve(html.size() + 64);
    Cleaner cleaner(pass.markup, mode, text_only, parts);
    if (mode == Mode::document)
        cleaner.write_document(tree->root());
    else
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

std::string settle(std::string_view html, const PartResolver& parts, Mode mode) {
    // Dropping an element while keeping its content can build a tree the parser never would: a
    // row hoisted out of a dropped element straight into a table, a div inside a p. Parsing such
    // markup again rebuilds it differently, and the page would then show another tree than the
    // one checked here. Where the rules above cannot vouch for the output, cleaning it again
    // settles it: once a pass changes nothing, its input parses to exactly the tree it describes.
    // Parts are resolved in the first pass; later passes read the addresses put in their place.
    static const PartResolver no_parts;
    std::optional<Pass> pass = clean(html, parts, mode);
    for (int round = 0; pass && !pass->plain && round < max_rounds; ++round) {
        std::optional<Pass> again = clean(pass->markup, no_parts, mode);
        if (again && again->markup == pass->markup)
            return util::sanitize_utf8(pass->markup);
        pass = std::move(again);
    }
    // Still restructuring: the text alone settles at once.
    if (pass && !pass->plain)
        pass = clean(pass->markup, no_parts, mode, true);
    // Markup that gumbo cannot parse shows nothing rather than something unchecked. A character
    // reference past U+10FFFF comes out of gumbo as bytes that are not UTF-8.
    if (pass)
        return util::sanitize_utf8(pass->markup);
    return mode == Mode::document ? "<!DOCTYPE html><html><head></head><body></body></html>"
                                  : std::string();
}

} // namespace

std::string sanitize(std::string_view html, const PartResolver& parts) {
    return settle(html, parts, Mode::fragment);
}

std::string sanitize_document(std::string_view html, const PartResolver& parts) {
    return settle(html, parts, Mode::document);
}

} // namespace quillmere::html
