// HTML-to-text: the visible text of gumbo's tree, with the line breaks of br and p.
#include "html/text.hpp"

#include "html/tree.hpp"
#include "util/utf8.hpp"

#include <gumbo.h>

#include <memory>
#include <vector>

namespace quillmere::html {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends text while collapsing white space: a run between words becomes one space, and a run at
// the start of a line or of the text disappears.
class TextWriter {
public:
    explicit TextWriter(std::size_t capacity) { out_.reserve(capacity); }

    void text(std::string_view text) {
        for (char c : text) {
            if (is_space(c)) {
                pending_space_ = true;
                continue;
            }
            if (pending_space_ && !out_.empty() && out_.back() != '\n')
                out_ += ' ';
            pending_space_ = false;
            out_ += c;
        }
    }

    void line_feed() {
        out_ += '\n';
        pending_space_ = false;
    }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool pending_space_ = false;
};

bool has_children(const GumboNode* node) {
    return node->type == GUMBO_NODE_DOCUMENT || node->type == GUMBO_NODE_ELEMENT ||
           node->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector& children_of(const GumboNode* node) {
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// Scripts and style sheets are never shown as text by a browser; in mail they often sit in the
// body, and their code would otherwise bury the message text.
bool is_hidden(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT)
        return false;
    GumboTag tag = node->v.element.tag;
    return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE;
}

} // namespace

std::string to_text(std::string_view html) {
    // Past the bound on tree building, the tree is that of the text and its line breaks.
    std::unique_ptr<Tree> tree = Tree::parse(html);
    if (!tree)
        return {};

    TextWriter writer(html.size() / 2);
    // Walked with an explicit stack: mail can nest elements deeper than a thread's stack allows
    // for recursion.
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
    };
    std::vector<Frame> stack;
    stack.push_back({tree->document(), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboNode* node = frame.node;
        const GumboVector& children = children_of(node);
        if (frame.next_child < children.length) {
            auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                writer.text(child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BR)
                    writer.line_feed();
                else if (!is_hidden(child) && has_children(child))
                    stack.push_back({child, 0});
                break;
            default: // comments and the document type
                break;
            }
            continue;
        }
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_P)
            writer.line_feed();
        stack.pop_back();
    }
    // A character reference past U+10FFFF comes out of gumbo as bytes that are not UTF-8.
    return util::sanitize_utf8(writer.take());
}

} // namespace quillmere::html
