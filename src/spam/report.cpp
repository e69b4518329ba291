// spamc's report: the score read from its first "x / y" line.
#include "spam/report.hpp"
#include "spam/spam_check.hpp"

#include "util/ascii.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <utility>

namespace quillmere::spam {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - at);
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {c, length};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

using util::equals_ignoring_case;

} // namespace

namespace detail {

// Unicode white space off both ends.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = decode_at(text, 0);
        if (!is_white_space(c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto [c, length] = decode_at(text, start);
        if (!is_white_space(c))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// A decimal number with optional sign, fraction and exponent, or inf, infinity and nan in any
// case; nothing else (no white space, hexadecimal or digit grouping), whatever the locale.
std::optional<double> parse_number(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(rest, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i]))
        ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < rest.size() && is_digit(rest[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (i != rest.size())
        return std::nullopt;

    // The syntax is checked; the C locale keeps "." the decimal point. Out-of-range values come
    // out as infinity or zero.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(rest);
    double value = 0;
    if (c_locale != locale_t{})
        value = ::strtod_l(copy.c_str(), nullptr, c_locale);
    else
        std::from_chars(copy.data(), copy.data() + copy.size(), value);
    return negative ? -value : value;
}

} // namespace detail

using detail::parse_number;
using detail::trim;

double parse_score(std::string_view report) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = report.find('\n', start);
        std::string_view line = report.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (const auto slash = line.find('/'); slash != std::string_view::npos) {
            if (const auto number = parse_number(trim(line.substr(0, slash))))
                return *number;
        }
        if (end == std::string_view::npos)
            return 0;
        start = end + 1;
    }
}

} // namespace quillmere::spam
