// The header fields of a message as the record reads them: blanks and unfolding, encoded words,
// the fields of the top-level header block and the header map, address lists. Not used outside
// src/email.
#pragma once

#include "email/gmime_support.hpp"

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::email {

bool is_blank(char c);
std::string_view trim_blanks(std::string_view text);
GChars unfold(const char* raw);

// Runs of encoded words that GMime would decode short rewritten into one encoded word each.
std::string join_split_encoded_words(std::string_view text);
// An unstructured value (Subject and the like) decoded to UTF-8.
std::string decode_unstructured(const char* raw);
// The last message identifier of a value, without its angle brackets.
std::string last_message_id(const char* raw);

// How a field's value is read into the header map. `structured`: addresses, dates, content types,
// trace fields and the like, shown as written (unfolded, encoded words decoded): the map is for
// reading what was sent, and the record's own columns hold the parsed meaning.
enum class FieldKind { raw, unstructured, message_ids, last_list_item, structured };

struct Field {
    GMimeHeader* header;
    std::string_view name; // canonical for known names, as written otherwise
    FieldKind kind;
};

// Every field of the top-level header block in the order of the text.
std::vector<Field> top_level_fields(GMimeMessage* message);
// The last field of that name (canonical spelling), or null.
GMimeHeader* last_field(const std::vector<Field>& fields, std::string_view canonical_name);
// The header map: a JSON object from each name to the values of its fields, in order.
std::string headers_json(const std::vector<Field>& fields);

// The address list of a field (null for no field).
GPtr<InternetAddressList> parse_addresses(GMimeHeader* header);
// The first mailbox of a list, members of groups included, or null; the list owns it.
InternetAddressMailbox* first_mailbox(InternetAddressList* list);
// The addresses of every mailbox of a list, in order.
std::vector<std::string> addresses_of(InternetAddressList* list);
std::string addresses_json(const std::vector<std::string>& addresses);

} // namespace quillmere::email
