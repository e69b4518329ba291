// The header map of a stored message as the page and the API show it, for stores that wrote it
// before structured fields had values.
#pragma once

#include "db/models.hpp"

#include <string>

namespace quillmere::commands {

// `email.headers_json`, unless it was stored by a version that wrote "" for every occurrence of
// the structured fields (From, To, Date, Received, Content-Type and the like): then the map is
// made again from the message's own header section, as a message arriving now gets it. That
// costs one parse of the header section, and only for such a message, each time it is read; the
// row itself is left as it is.
std::string current_headers_json(const db::Email& email);

} // namespace quillmere::commands
