// The text of command lines: UTF-8 validity, trimming of Unicode white space, the upper-case
// command word, and the address of a MAIL or RCPT line.
#include "smtp/command_line.hpp"

#include "smtp/server.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace quillmere::smtp {
namespace detail {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The code point at text[at] and its length in bytes; a malformed sequence reads as one byte
// U+FFFD, which is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    if (*p < 0x80)
        return {*p, 1};
    std::size_t length = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 0;
    if (length == 0 || length > left)
        return {0xFFFD, 1};
    char32_t code = *p & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(p[i]))
            return {0xFFFD, 1};
        code = (code << 6) | (p[i] & 0x3F);
    }
    return {code, length};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The few lower-case letters outside ASCII whose upper case holds ASCII letters; every other
// letter outside ASCII stays outside it and so can never complete a command word.
std::string_view ascii_upper_case_of(char32_t c) {
    switch (c) {
    case 0x00DF:
        return "SS"; // sharp s
    case 0x0131:
        return "I"; // dotless i
    case 0x017F:
        return "S"; // long s
    case 0x01F0:
        return "J\xCC\x8C"; // j with caron
    case 0x1E96:
        return "H\xCC\xB1"; // h with line below
    case 0x1E97:
        return "T\xCC\x88"; // t with diaeresis
    case 0x1E98:
        return "W\xCC\x8A"; // w with ring above
    case 0x1E99:
        return "Y\xCC\x8A"; // y with ring above
    case 0x1E9A:
        return "A\xCA\xBE"; // a with right half ring
    case 0xFB00:
        return "FF";
    case 0xFB01:
        return "FI";
    case 0xFB02:
        return "FL";
    case 0xFB03:
        return "FFI";
    case 0xFB04:
        return "FFL";
    case 0xFB05:
    case 0xFB06:
        return "ST";
    default:
        return {};
    }
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            // Message data is mostly ASCII: eight bytes at a time while it lasts.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (word & 0x8080808080808080ULL)
                    break;
                p += 8;
            }
            while (p < end && *p < 0x80)
                ++p;
            continue;
        }
        const unsigned char lead = *p;
        int length;
        unsigned char second_min = 0x80, second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                second_min = 0xA0; // overlong below U+0800
            if (lead == 0xED)
                second_max = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                second_min = 0x90; // overlong below U+10000
            if (lead == 0xF4)
                second_max = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < length || p[1] < second_min || p[1] > second_max)
            return false;
        for (int i = 2; i < length; ++i)
            if (!is_continuation(p[i]))
                return false;
        p += length;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size()) {
        auto [code, length] = decode_at(text, first);
        if (!is_white_space(code))
            break;
        first += length;
    }
    std::size_t last = text.size();
    while (last > first) {
        std::size_t start = last - 1;
        while (start > first && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        auto [code, length] = decode_at(text, start);
        if (start + length != last || !is_white_space(code))
            break;
        last = start;
    }
    return text.substr(first, last - first);
}

std::string command_text(std::string_view line) {
    constexpr std::size_t enough = 16;
    std::string upper;
    for (std::size_t at = 0; at < line.size() && upper.size() < enough;) {
        auto [code, length] = decode_at(line, at);
        if (code >= 'a' && code <= 'z')
            upper += static_cast<char>(code - 'a' + 'A');
        else if (auto mapped = ascii_upper_case_of(code); !mapped.empty())
            upper += mapped;
        else
            upper.append(line.substr(at, length));
        at += length;
    }
    return upper;
}

bool begins_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

} // namespace detail

std::string extract_address(std::string_view line) {
    if (const auto open = line.find('<'); open != std::string_view::npos) {
        if (const auto close = line.find('>', open + 1); close != std::string_view::npos)
            return std::string(line.substr(open + 1, close - open - 1));
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        return std::string(detail::trim(line.substr(colon + 1)));
    return {};
}

} // namespace quillmere::smtp
