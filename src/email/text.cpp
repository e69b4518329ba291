// HTML-to-text and text-to-HTML conversion for single-format messages, and link extraction.
#include "email/text.hpp"

#include "util/gumbo_parse.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <unordered_set>

namespace quillmere::email {
namespace {

// ASCII white space as the link patterns and the text conversion see it. RE2's \s leaves out the
// vertical tab, so the class is always spelled out.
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

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A tag starting at `html[pos]` ("<" then a letter, or "</" then a letter): its name, whether it
// is an end tag, whether it closes itself, and where it ends (after ">", or the end of input).
struct TagToken {
    std::string_view name;
    bool end_tag = false;
    bool self_closing = false;
    std::size_t end = 0;
};

std::optional<TagToken> tag_at(std::string_view html, std::size_t pos) {
    TagToken tag;
    std::size_t i = pos + 1;
    if (i < html.size() && html[i] == '/') {
        tag.end_tag = true;
        ++i;
    }
    if (i >= html.size() || !is_ascii_letter(html[i]))
        return std::nullopt;
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>')
        ++i;
    tag.name = html.substr(name_start, i - name_start);
    char quote = 0;
    for (; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            tag.self_closing = i > pos && html[i - 1] == '/';
            tag.end = i + 1;
            return tag;
        }
    }
    tag.end = html.size();
    return tag;
}

bool name_is(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] | 0x20) != lower[i])
            return false;
    return true;
}

bool is_void_element(std::string_view name) {
    for (std::string_view v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                               "meta", "param", "source", "track", "wbr"})
        if (name_is(name, v))
            return true;
    return false;
}

// The elements that decide the text: everything else only wraps it.
bool shapes_text(std::string_view name) {
    for (std::string_view v : {"html", "head", "body", "p", "br", "script", "style"})
        if (name_is(name, v))
            return true;
    return false;
}

// Gumbo's tree building slows down with the square of the nesting depth (20,000 unclosed spans
// take it half a minute), which would let one odd message stall the pipeline. How deep a
// document can nest is bounded by its unclosed start tags; above this many, the wrapping
// elements that do not shape the text are left out before parsing.
constexpr std::size_t max_open_elements = 512;

bool nests_too_deep(std::string_view html) {
    std::size_t depth = 0;
    for (std::size_t pos = html.find('<'); pos != std::string_view::npos;
         pos = html.find('<', pos + 1)) {
        auto tag = tag_at(html, pos);
        if (!tag)
            continue;
        if (tag->end_tag) {
            depth -= depth > 0 ? 1 : 0;
        } else if (!tag->self_closing && !is_void_element(tag->name) &&
                   ++depth > max_open_elements) {
            return true;
        }
        pos = tag->end - 1;
    }
    return false;
}

std::string without_wrapping_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, lt - pos));
        if (html.substr(lt).starts_with("<!--")) {
            std::size_t close = html.find("-->", lt + 4);
            std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
            out.append(html.substr(lt, end - lt));
            pos = end;
        } else if (auto tag = tag_at(html, lt)) {
            if (shapes_text(tag->name))
                out.append(html.substr(lt, tag->end - lt));
            pos = tag->end;
        } else {
            out += '<';
            pos = lt + 1;
        }
    }
    return out;
}

} // namespace

std::string text_to_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 32);
    out += "<html><body>";
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "<br/>";
            break;
        case '\r':
            break;
        case '<':
            out += "&lt;";
            break;
        default:
            out += c;
        }
    }
    out += "</body></html>";
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string flattened;
    if (nests_too_deep(html)) {
        flattened = without_wrapping_tags(html);
        html = flattened;
    }
    // Mail is hostile input: gumbo's failed assertions must not end the program, and its tree is
    // freed in a loop rather than by recursion.
    util::gumbo::ParseMemory memory;
    util::gumbo::AbortHandler abort_guard;
    const GumboOutput* output = util::gumbo::parse_guarded(memory.options(), html);
    if (!output)
        return {};

    TextWriter writer(html.size() / 2);
    // Walked with an explicit stack: mail can nest elements deeper than a thread's stack allows
    // for recursion.
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
    };
    std::vector<Frame> stack;
    stack.push_back({output->document, 0});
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
    return writer.take();
}

std::vector<std::string> extract_links(std::string_view html_body, std::string_view text_body) {
    // Compiled once for the process; RE2 objects may be used from several threads at once.
    static const RE2 href_pattern(R"re(href[\t\n\v\f\r ]*=[\t\n\v\f\r ]*["']([^"']+)["'])re");
    static const RE2 url_pattern(R"re(https?://[^\t\n\v\f\r <>"'\])]+)re");

    std::vector<std::string> links;
    std::unordered_set<std::string_view> seen;
    auto add = [&](std::string_view url) {
        if (seen.insert(url).second)
            links.emplace_back(url);
    };

    if (href_pattern.ok()) {
        re2::StringPiece input(html_body.data(), html_body.size());
        re2::StringPiece groups[2];
        std::size_t pos = 0;
        while (pos < input.size() &&
               href_pattern.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 2)) {
            std::string_view value(groups[1].data(), groups[1].size());
            if (value.size() >= 4 && value.starts_with("http"))
                add(value);
            pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - input.data());
        }
    }

    if (url_pattern.ok()) {
        re2::StringPiece input(text_body.data(), text_body.size());
        re2::StringPiece match;
        std::size_t pos = 0;
        while (pos < input.size() &&
               url_pattern.Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
            add(std::string_view(match.data(), match.size()));
            pos = static_cast<std::size_t>(match.data() + match.size() - input.data());
        }
    }
    return links;
}

} // namespace quillmere::email
