// Base64 (RFC 4648, with padding): how bytes travel inside JSON, which holds UTF-8 text only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::util {

std::string base64_encode(std::string_view bytes);
// The bytes of padded base64 text, or nothing when the text is not exactly that (no white space,
// no other alphabet, no missing padding).
std::optional<std::string> base64_decode(std::string_view text);

} // namespace quillmere::util
