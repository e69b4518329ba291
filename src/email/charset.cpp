// Text in a part's declared charset made UTF-8: iconv with U+FFFD for what the charset does not
// define, and the Windows-1252 reading of unlabelled 8-bit text.
#include "email/charset.hpp"

#include "email/gmime_support.hpp"
#include "util/utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace quillmere::email {
namespace {

using util::is_valid_utf8;
using util::sanitize_utf8;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(g_mime_iconv_open(to, from)) {}
    ~Iconv() {
        if (ok())
            g_mime_iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Converts with iconv; a byte sequence the source charset does not define becomes U+FFFD.
// glibc's UTF-8 decoder, reached through any alias of UTF-8 ("utf_8", "u%tf-8"), passes the old
// five- and six-byte forms and code points past U+10FFFF through unchanged, so the output is
// checked once more.
std::string convert(iconv_t cd, std::string_view in) {
    std::string out;
    out.resize(in.size() + in.size() / 2 + 16);
    auto* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    std::size_t used = 0;
    auto grow = [&](std::size_t extra) {
        out.resize(out.size() + std::max(extra, out.size() / 2));
    };
    while (true) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        std::size_t rc = in_left ? iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left)
                                 : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
        int error = errno;
        used = static_cast<std::size_t>(out_ptr - out.data());
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0 && in_ptr != nullptr) {
                in_ptr = nullptr; // one more round to write the shift state back to initial
                continue;
            }
            break;
        }
        if (error == E2BIG) {
            grow(in_left * 2 + 16);
        } else if (error == EILSEQ || error == EINVAL) {
            if (out.size() - used < replacement_character.size())
                grow(16);
            out.replace(used, replacement_character.size(), replacement_character);
            used += replacement_character.size();
            if (error == EINVAL) { // truncated at the end of the input
                in_left = 0;
            } else {
                ++in_ptr;
                --in_left;
            }
        } else {
            break;
        }
    }
    out.resize(used);
    if (!is_valid_utf8(out))
        return sanitize_utf8(out);
    return out;
}

bool is_utf8_or_ascii(std::string_view charset) {
    return equals_ignoring_case(charset, "utf-8") || equals_ignoring_case(charset, "utf8") ||
           equals_ignoring_case(charset, "us-ascii") || equals_ignoring_case(charset, "ascii");
}

} // namespace

// Text in the part's declared charset, as UTF-8. Text without a usable charset that is not valid
// UTF-8 is read as Windows-1252, the superset of Latin-1 that unlabelled 8-bit mail nearly always
// turns out to be.
std::string text_to_utf8(std::string_view bytes, const char* declared) {
    std::string_view charset = view_of(declared);
    if (!charset.empty() && !is_utf8_or_ascii(charset)) {
        Iconv cd("UTF-8", declared);
        if (cd.ok())
            return convert(cd.get(), bytes);
    }
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    if (equals_ignoring_case(charset, "utf-8") || equals_ignoring_case(charset, "utf8"))
        return sanitize_utf8(bytes);
    Iconv cd("UTF-8", "windows-1252");
    if (cd.ok())
        return convert(cd.get(), bytes);
    return sanitize_utf8(bytes);
}

} // namespace quillmere::email
