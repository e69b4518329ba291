// ASCII-only case folding for protocol text (header names, schemes, words), where the locale and
// non-ASCII letters must play no part.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Whether `text` begins with `lower_prefix`, which must be written in lower case.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size())
        return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (ascii_lower(text[i]) != lower_prefix[i])
            return false;
    return true;
}

inline bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    return text.size() == lower_word.size() && starts_with_ignoring_case(text, lower_word);
}

} // namespace quillmere::util
