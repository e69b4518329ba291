// UUIDs from libuuid and the Unix-seconds clock.
#include "util/ids.hpp"

#include <uuid/uuid.h>

#include <chrono>

namespace quillmere::util {

std::string new_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace quillmere::util
