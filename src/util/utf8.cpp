// Checking and mending UTF-8.
#include "util/utf8.hpp"

namespace quillmere::util {
namespace {

// The UTF-8 encoding of U+FFFD, appended once for each invalid sequence.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `in`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view in, std::size_t* consumed) {
    // Reads in[0] without a check, so the view must not be empty. Both callers only call while pos
    // < in.size().
    auto c = static_cast<unsigned char>(in[0]);
    std::size_t length = 0;
    // low and high bound only the second byte. After E0, ED, F0 and F4 they narrow it, which shuts
    // out overlongs, surrogates and values past U+10FFFF. Later bytes always take 80 to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
        *consumed = 1;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        length = 3;
    } else if (c == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (c == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        length = 4;
    } else if (c == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        *consumed = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < length && i < in.size(); ++i) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF))
            break;
    }
    // An invalid sequence is replaced as a whole up to the first byte that cannot continue it.
    *consumed = i;
    // Example: E2 82 at the end of the input ends the loop at i = 2, so both bytes are consumed as
    // one invalid sequence. E0 80 breaks at i = 1 and consumes only E0; 80 is then rejected on its
    // own as a lead byte.
    return i == length ? length : 0;
}

} // namespace

std::size_t valid_utf8_prefix(std::string_view in) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        // ASCII bytes are stepped over without calling the sequence check.
        if (static_cast<unsigned char>(in[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t consumed = 0;
        if (utf8_sequence_length(in.substr(pos), &consumed) == 0)
            break;
        pos += consumed;
    }
    return pos;
}

std::string sanitize_utf8(std::string_view in) {
    std::size_t valid = valid_utf8_prefix(in);
    std::string out(in.substr(0, valid));
    if (valid == in.size())
        return out;
    out.reserve(in.size() + 16);
    std::size_t pos = valid;
    while (pos < in.size()) {
        std::size_t consumed = 0;
        // Each pass moves by at least one byte, so the loop ends, and each invalid run adds one
        // replacement.
        if (utf8_sequence_length(in.substr(pos), &consumed) == 0)
            out += replacement_character;
        else
            out.append(in.substr(pos, consumed));
        pos += consumed;
    }
    return out;
}

} // namespace quillmere::util
