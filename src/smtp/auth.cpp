// AUTH: what a session answers a client that authenticates.
#include "smtp/auth.hpp"

#include "smtp/replies.hpp"

namespace quillmere::smtp::detail {

std::string_view answer_auth() {
    // Any mechanism, any credentials, no challenge: the client is the developer's.
    return authenticated_reply;
}

} // namespace quillmere::smtp::detail
