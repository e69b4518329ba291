// Reading spamc's report: the numbers in its score line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::spam::detail {

// Unicode white space off both ends.
std::string_view trim(std::string_view text);

// A decimal number with optional sign, fraction and exponent, or inf, infinity and nan in any
// case; nothing else (no white space, hexadecimal or digit grouping), whatever the locale.
std::optional<double> parse_number(std::string_view text);

} // namespace quillmere::spam::detail
