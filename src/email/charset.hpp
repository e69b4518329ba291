// Text in a declared charset made UTF-8, for the parts of a message; not used outside src/email.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::email {

// `bytes` read in the charset `declared` (null when none is declared), as valid UTF-8.
std::string text_to_utf8(std::string_view bytes, const char* declared);

} // namespace quillmere::email
