// JSON text as the program writes it everywhere: compact, UTF-8 unescaped, never throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quillmere::util {

using Json = nlohmann::ordered_json;

// Compact text with non-ASCII characters written as UTF-8; bytes that are not valid UTF-8 become
// U+FFFD instead of aborting the whole document.
inline std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace quillmere::util
