// HTML cleaning with gumbo: parse the way the viewer's div will, walk the tree keeping what the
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

class Cleaner {
public:
    // Text only: no element at all, for input whose tree does not settle (see sanitize).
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
                const AllowList::Element* rule =
                    text_only_ ? nullptr : allow::allow_list().find(element);
                if (rule == nullptr) {
                    // Dropped, content kept; but in text-only output a style sheet is noise.
                    if (!(text_only_ && element.tag == GUMBO_TAG_STYLE))
                        open.push_back({&element.children, 0, nullptr, top.context});
                    break;
                }
                plain_ = plain_ && writer::opens_plainly(top.context, element.tag);
                Context inside = writer::enter(top.context, element.tag);
                write_start_tag(element, *rule);
                if (!writer::is_void(element.tag))
                    open.push_back(
                        {&element.children, 0, gumbo_normalized_tagname(element.tag), inside});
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

    void write_start_tag(const GumboElement& element, const AllowList::Element& rule) {
        out_ += '<';
        out_ += gumbo_normalized_tagname(element.tag);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string_view name = attribute->name;
            if (!allow::attribute_allowed(rule, name))
                continue;
            std::string_view value = attribute->value;
            const bool image_source = element.tag == GUMBO_TAG_IMG && name == "src";
            std::optional<std::string> part;
            if (image_source && parts_)
                if (const auto id = allow::content_id_of(value)) {
                    part = parts_(*id);
                    if (!part)
                        continue;
                    value = *part;
                }
            if (allow::is_url_attribute(name) && !allow::url_allowed(value, image_source))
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
// The viewer writes the result into the body of a standards-mode document (its preview frame).
// Gumbo 0.10.1 can parse a fragment for such a context, but there it follows an old rule for HTML
// tags inside svg or math: "<svg><p>x</p>" keeps an SVG p, where browsers now close the svg and
// make an HTML p. So this parses a document whose body has already begun: the doctype keeps it out
// of quirks mode (where a table would not close an open p), and the explicit <body> keeps a <title>
// or <style> from the message's head where it stands and has a <frameset> ignored instead of
// replacing the body, as in a div. Head and body are then dropped like any element outside the
// lists.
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
