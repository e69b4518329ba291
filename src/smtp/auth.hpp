// Inside the smtp module: the session's answer to AUTH.
#pragma once

#include <string_view>

namespace quillmere::smtp::detail {

// The reply to an AUTH command, whatever its mechanism and credentials.
std::string_view answer_auth();

} // namespace quillmere::smtp::detail
