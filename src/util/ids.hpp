// Identifiers and times shared by every module.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere::util {

// A random (version 4) UUID as 36 lower-case hexadecimal characters with hyphens.
std::string new_uuid();

// Whole seconds since the Unix epoch, UTC.
std::int64_t unix_now();

} // namespace quillmere::util
