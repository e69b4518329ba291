// Inside the smtp module: the text of a command line, which must be UTF-8, is trimmed of Unicode
// white space and has its command word compared in upper case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillmere::smtp::detail {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF. A line is
// checked on its own; that is the same as checking the stream, because LF never occurs inside
// a multi-byte sequence.
bool is_valid_utf8(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The upper-case form of the start of a trimmed command line: enough bytes for every prefix test
// ("MAIL FROM :" is the longest), not the whole line, which may be long.
std::string command_text(std::string_view line);

bool begins_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);

} // namespace quillmere::smtp::detail
