// Inside the html module: markup cut into text runs and tags the way the HTML tokenizer cuts it,
// for the passes that measure and flatten gumbo's tree building without building the tree.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere::html::tokens {

inline bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

struct Tag {
    std::string_view name;
    std::string_view attributes; // as written, for telling formatting elements apart
    bool end_tag = false;
    bool self_closing = false;
    std::size_t end = 0; // after the '>'
};

enum class Scan { tag, not_a_tag, unfinished };

// The tag at `s[pos]` == '<'. Quotes count only around an attribute value, as in the tokenizer:
// a stray quote elsewhere must not hide the tags after it from the count.
Scan tag_at(std::string_view s, std::size_t pos, Tag& tag);

// Elements whose content is text up to their own end tag.
bool is_raw_text(std::string_view name);

// Where the end tag of raw text element `name` starts, at or after `from`, or the end.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name);

// Cuts `s` into text runs and tags, in order; comments, doctypes and processing instructions
// are skipped. `on_text(view)`, `on_tag(tag, raw_content)` (raw_content: the text of a raw text
// element that follows its start tag); either returns false to stop.
template <typename OnText, typename OnTag>
void tokenize(std::string_view s, OnText on_text, OnTag on_tag) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos) {
            on_text(s.substr(pos));
            return;
        }
        if (lt > pos && !on_text(s.substr(pos, lt - pos)))
            return;
        std::string_view rest = s.substr(lt);
        if (rest.starts_with("<!--")) {
            std::size_t close = s.find("-->", lt + 4);
            pos = close == std::string_view::npos ? s.size() : close + 3;
            continue;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?") ||
            (rest.starts_with("</") && (rest.size() < 3 || !is_ascii_letter(rest[2])))) {
            std::size_t close = s.find('>', lt + 1);
            pos = close == std::string_view::npos ? s.size() : close + 1;
            continue;
        }
        Tag tag;
        Scan scan = tag_at(s, lt, tag);
        if (scan == Scan::unfinished)
            return;
        if (scan == Scan::not_a_tag) {
            if (!on_text(s.substr(lt, 1)))
                return;
            pos = lt + 1;
            continue;
        }
        pos = tag.end;
        std::string_view raw;
        if (!tag.end_tag && equals_ignoring_case(tag.name, "plaintext")) {
            raw = s.substr(pos);
            pos = s.size();
        } else if (!tag.end_tag && is_raw_text(tag.name)) {
            std::size_t end = raw_text_end(s, pos, tag.name);
            raw = s.substr(pos, end - pos);
            pos = end;
        }
        if (!on_tag(tag, raw))
            return;
    }
}

} // namespace quillmere::html::tokens
