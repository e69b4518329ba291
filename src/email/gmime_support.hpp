// Owners for GLib and GMime objects and the two string helpers the email files share; not used
// outside src/email.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string_view>

namespace quillmere::email {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GChars = std::unique_ptr<char, GFree>;

inline std::string_view view_of(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quillmere::email
