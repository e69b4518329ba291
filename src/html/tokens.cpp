// Tags as the HTML tokenizer cuts them, and where the text of a raw text element ends; the loop
// that cuts a whole document is a template in tokens.hpp.
#include "html/tokens.hpp"

namespace quillmere::html::tokens {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

} // namespace

Scan tag_at(std::string_view s, std::size_t pos, Tag& tag) {
    std::size_t n = s.size();
    std::size_t i = pos + 1;
    tag = Tag{};
    if (i < n && s[i] == '/') {
        tag.end_tag = true;
        ++i;
    }
    if (i >= n || !is_ascii_letter(s[i]))
        return Scan::not_a_tag;
    std::size_t name_start = i;
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>')
        ++i;
    tag.name = s.substr(name_start, i - name_start);
    std::size_t attributes_start = i;
    while (i < n) {
        char c = s[i];
        if (is_space(c)) {
            ++i;
        } else if (c == '/') {
            if (i + 1 < n && s[i + 1] == '>') {
                tag.self_closing = true;
                tag.attributes = s.substr(attributes_start, i - attributes_start);
                tag.end = i + 2;
                return Scan::tag;
            }
            ++i;
        } else if (c == '>') {
            tag.attributes = s.substr(attributes_start, i - attributes_start);
            tag.end = i + 1;
            return Scan::tag;
        } else {
            // An attribute name (its first character may be '='), then perhaps a value.
            ++i;
            while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=')
                ++i;
            std::size_t j = i;
            while (j < n && is_space(s[j]))
                ++j;
            if (j < n && s[j] == '=') {
                i = j + 1;
                while (i < n && is_space(s[i]))
                    ++i;
                if (i < n && (s[i] == '"' || s[i] == '\'')) {
                    std::size_t close = s.find(s[i], i + 1);
                    if (close == std::string_view::npos)
                        return Scan::unfinished;
                    i = close + 1;
                } else {
                    while (i < n && !is_space(s[i]) && s[i] != '>')
                        ++i;
                }
            }
        }
    }
    return Scan::unfinished; // the tokenizer drops a tag cut off by the end of the input
}

bool is_raw_text(std::string_view name) {
    for (std::string_view raw : {"script", "style", "title", "textarea", "xmp", "iframe", "noembed",
                                 "noframes"})
        if (equals_ignoring_case(name, raw))
            return true;
    return false;
}

std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t pos = s.find("</", from); pos != std::string_view::npos;
         pos = s.find("</", pos + 2)) {
        std::size_t after = pos + 2 + name.size();
        if (after <= s.size() && equals_ignoring_case(s.substr(pos + 2, name.size()), name) &&
            (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>'))
            return pos;
    }
    return s.size();
}

} // namespace quillmere::html::tokens
