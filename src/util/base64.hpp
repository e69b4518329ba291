// Base64 (RFC 4648, with padding): how bytes travel inside JSON, which holds UTF-8 text only.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

std::string base64_encode(std::string_view bytes);

} // namespace quillmere::util
