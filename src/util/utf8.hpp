// UTF-8 as the stored texts hold it: checking it, and mending what is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::util {

// How many leading bytes of `in` are valid UTF-8. Only the shortest forms of scalar values are
// valid (no overlongs, no surrogates, nothing past U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view in);

inline bool is_valid_utf8(std::string_view in) {
    return valid_utf8_prefix(in) == in.size();
}

// `in` with every invalid sequence replaced by U+FFFD, as a whole up to the first byte that
// cannot continue it.
std::string sanitize_utf8(std::string_view in);

} // namespace quillmere::util
