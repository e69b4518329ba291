// The header fields of a message: encoded words and the decoders built on them, the fields of the
// top-level header block and the JSON header map made of them, and address lists.
#include "email/headers.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::email {
namespace {

using util::sanitize_utf8;

struct ReferencesFree {
    void operator()(GMimeReferences* refs) const noexcept { g_mime_references_free(refs); }
};

} // namespace

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

GChars unfold(const char* raw) {
    return GChars(g_mime_utils_header_unfold(raw ? raw : ""));
}

// ---- encoded words -------------------------------------------------------------------------

namespace {

// One RFC 2047 encoded word: "=?" charset "?" B or Q "?" payload "?=".
struct EncodedWord {
    std::size_t begin;
    std::size_t end;
    std::string_view charset;
    char encoding; // 'B' or 'Q'
    std::string_view payload;
};

bool has_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), is_blank);
}

std::optional<EncodedWord> encoded_word_at(std::string_view text, std::size_t begin) {
    std::size_t charset_end = text.find('?', begin + 2);
    if (charset_end == std::string_view::npos || charset_end == begin + 2 ||
        charset_end + 2 >= text.size() || text[charset_end + 2] != '?')
        return std::nullopt;
    char encoding = g_ascii_toupper(text[charset_end + 1]);
    if (encoding != 'B' && encoding != 'Q')
        return std::nullopt;
    std::size_t payload_begin = charset_end + 3;
    std::size_t payload_end = text.find('?', payload_begin);
    if (payload_end == std::string_view::npos || payload_end + 1 >= text.size() ||
        text[payload_end + 1] != '=')
        return std::nullopt;
    std::string_view charset = text.substr(begin + 2, charset_end - begin - 2);
    std::string_view payload = text.substr(payload_begin, payload_end - payload_begin);
    if (has_blank(charset) || has_blank(payload))
        return std::nullopt;
    return EncodedWord{begin, payload_end + 2, charset, encoding, payload};
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

void append_octets(std::string& out, const EncodedWord& word) {
    if (word.encoding == 'B') {
        unsigned bits = 0;
        int count = 0;
        for (char c : word.payload) {
            if (c == '=')
                break;
            int value = base64_value(c);
            if (value < 0)
                continue;
            bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xFFFFFF;
            count += 6;
            if (count >= 8) {
                count -= 8;
                out += static_cast<char>((bits >> count) & 0xFF);
            }
        }
        return;
    }
    std::string_view payload = word.payload;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '_') {
            out += ' ';
        } else if (payload[i] == '=' && i + 2 < payload.size() &&
                   g_ascii_isxdigit(payload[i + 1]) && g_ascii_isxdigit(payload[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(payload[i + 1]) * 16 +
                                     g_ascii_xdigit_value(payload[i + 2]));
            i += 2;
        } else {
            out += payload[i];
        }
    }
}

// A header value ready for GMime's decoders: unfolded, with split encoded-word runs joined.
std::string prepared_value(const char* raw) {
    GChars unfolded = unfold(raw);
    return join_split_encoded_words(view_of(unfolded.get()));
}

} // namespace

// GMime 3.2.13 joins the payloads of neighbouring B-encoded words of one charset before decoding
// them, and its decoder stops at the padding of the first: "=?UTF-8?B?SGVsbG8=?=
// =?UTF-8?B?IHdvcmxk?=" reads as "Hello". Mailers fold long non-ASCII subjects and names exactly
// that way (Python's email package among them). Such a run is rewritten here into one encoded
// word holding the joined octets, which GMime reads correctly; white space between encoded words
// never counts, so the meaning stays the same.
std::string join_split_encoded_words(std::string_view text) {
    std::vector<EncodedWord> words;
    for (std::size_t pos = text.find("=?"); pos != std::string_view::npos;
         pos = text.find("=?", pos)) {
        if (auto word = encoded_word_at(text, pos)) {
            words.push_back(*word);
            pos = word->end;
        } else {
            pos += 2;
        }
    }
    std::string out;
    std::size_t copied = 0;
    for (std::size_t first = 0; first < words.size();) {
        // The longest run of words in one charset with nothing but white space between them.
        std::size_t last = first;
        bool padded_inside = false;
        while (last + 1 < words.size() &&
               equals_ignoring_case(words[last + 1].charset, words[first].charset) &&
               trim_blanks(text.substr(words[last].end, words[last + 1].begin - words[last].end))
                   .empty()) {
            padded_inside = padded_inside ||
                            (words[last].encoding == 'B' && words[last].payload.ends_with('='));
            ++last;
        }
        if (padded_inside) {
            std::string octets;
            for (std::size_t i = first; i <= last; ++i)
                append_octets(octets, words[i]);
            GChars encoded(
                g_base64_encode(reinterpret_cast<const guchar*>(octets.data()), octets.size()));
            out.append(text.substr(copied, words[first].begin - copied));
            out += "=?";
            out += words[first].charset;
            out += "?B?";
            out += encoded.get();
            out += "?=";
            copied = words[last].end;
        }
        first = last + 1;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// Encoded words decoded; 8-bit text that is not UTF-8 is converted by GMime's guess.
std::string decode_unstructured(const char* raw) {
    std::string value = prepared_value(raw);
    GChars decoded(g_mime_utils_header_decode_text(nullptr, value.c_str()));
    return sanitize_utf8(view_of(decoded.get()));
}

// The last identifier, without its angle brackets. A lone identifier written without brackets
// (a common slip of hand-written generators) is read as GMime reads a Message-ID.
std::string last_message_id(const char* raw) {
    GChars unfolded = unfold(raw);
    std::unique_ptr<GMimeReferences, ReferencesFree> refs(
        g_mime_references_parse(nullptr, unfolded.get()));
    if (refs && g_mime_references_length(refs.get()) > 0) {
        int last = g_mime_references_length(refs.get()) - 1;
        return sanitize_utf8(view_of(g_mime_references_get_message_id(refs.get(), last)));
    }
    GChars id(g_mime_utils_decode_message_id(unfolded.get()));
    return sanitize_utf8(view_of(id.get()));
}

// ---- the header map --------------------------------------------------------------------------

namespace {

struct KnownField {
    std::string_view name;
    FieldKind kind;
};

// Header names with a parsed meaning, in their canonical spelling; every other name is kept as
// written and its value stored as raw text.
constexpr KnownField known_fields[] = {
    {"Subject", FieldKind::unstructured},
    {"Comments", FieldKind::unstructured},
    {"Content-Description", FieldKind::unstructured},
    {"Content-Location", FieldKind::unstructured},
    {"Content-Transfer-Encoding", FieldKind::unstructured},
    {"MIME-Version", FieldKind::raw},
    {"Message-ID", FieldKind::message_ids},
    {"In-Reply-To", FieldKind::message_ids},
    {"References", FieldKind::message_ids},
    {"Return-Path", FieldKind::message_ids},
    {"Content-ID", FieldKind::message_ids},
    {"Resent-Message-ID", FieldKind::message_ids},
    {"Keywords", FieldKind::last_list_item},
    {"Content-Language", FieldKind::last_list_item},
    {"From", FieldKind::structured},
    {"To", FieldKind::structured},
    {"Cc", FieldKind::structured},
    {"Bcc", FieldKind::structured},
    {"Reply-To", FieldKind::structured},
    {"Sender", FieldKind::structured},
    {"Resent-To", FieldKind::structured},
    {"Resent-From", FieldKind::structured},
    {"Resent-Bcc", FieldKind::structured},
    {"Resent-Cc", FieldKind::structured},
    {"Resent-Sender", FieldKind::structured},
    {"List-Archive", FieldKind::structured},
    {"List-Help", FieldKind::structured},
    {"List-ID", FieldKind::structured},
    {"List-Owner", FieldKind::structured},
    {"List-Post", FieldKind::structured},
    {"List-Subscribe", FieldKind::structured},
    {"List-Unsubscribe", FieldKind::structured},
    {"Date", FieldKind::structured},
    {"Resent-Date", FieldKind::structured},
    {"Content-Type", FieldKind::structured},
    {"Content-Disposition", FieldKind::structured},
    {"Received", FieldKind::structured},
};

const KnownField* known_field(std::string_view name) {
    for (const KnownField& field : known_fields)
        if (equals_ignoring_case(field.name, name))
            return &field;
    return nullptr;
}

std::string last_list_item(const char* raw) {
    std::string value = prepared_value(raw);
    std::string_view list = value;
    std::string_view last;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim_blanks(list.substr(0, comma));
        if (!item.empty())
            last = item;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    std::string item(last);
    GChars decoded(g_mime_utils_header_decode_text(nullptr, item.c_str()));
    return sanitize_utf8(view_of(decoded.get()));
}

std::string field_value(FieldKind kind, const char* raw) {
    switch (kind) {
    case FieldKind::raw:
        return sanitize_utf8(trim_blanks(view_of(raw)));
    case FieldKind::unstructured:
        return decode_unstructured(raw);
    case FieldKind::message_ids:
        return last_message_id(raw);
    case FieldKind::last_list_item:
        return last_list_item(raw);
    case FieldKind::structured:
        return decode_unstructured(raw);
    }
    return {};
}

} // namespace

// Every field of the top-level header block in the order of the text. GMime files the
// Content-* fields under the top-level part and the rest under the message; the offsets put
// them back together.
std::vector<Field> top_level_fields(GMimeMessage* message) {
    std::vector<std::pair<gint64, GMimeHeader*>> headers;
    auto collect = [&](GMimeObject* object, bool parsed_only) {
        GMimeHeaderList* list = g_mime_object_get_header_list(object);
        int count = list ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < count; ++i) {
            GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
            gint64 offset = g_mime_header_get_offset(header);
            if (parsed_only && offset < 0)
                continue;
            headers.emplace_back(offset, header);
        }
    };
    collect(GMIME_OBJECT(message), false);
    if (GMimeObject* body = g_mime_message_get_mime_part(message))
        collect(body, true);
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Field> fields;
    fields.reserve(headers.size());
    for (const auto& [offset, header] : headers) {
        std::string_view name = view_of(g_mime_header_get_name(header));
        if (const KnownField* known = known_field(name))
            fields.push_back({header, known->name, known->kind});
        else
            fields.push_back({header, name, FieldKind::raw});
    }
    return fields;
}

GMimeHeader* last_field(const std::vector<Field>& fields, std::string_view canonical_name) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->name == canonical_name)
            return it->header;
    return nullptr;
}

std::string headers_json(const std::vector<Field>& fields) {
    try {
        // Members in order of first appearance, found through an index: a message may carry tens
        // of thousands of distinct names, and the JSON object's own lookup is a linear search.
        util::Json map = util::Json::object();
        auto& members = map.get_ref<util::Json::object_t&>();
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(fields.size());
        for (const Field& field : fields) {
            auto [slot, added] = index.try_emplace(field.name, members.size());
            if (added)
                members.emplace_back(std::string(field.name), util::Json::array());
            (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second.push_back(
                field_value(field.kind, g_mime_header_get_raw_value(field.header)));
        }
        return util::dump_json(map);
    } catch (const std::exception&) {
        return "{}";
    }
}

// ---- addresses -------------------------------------------------------------------------------

GPtr<InternetAddressList> parse_addresses(GMimeHeader* header) {
    if (!header)
        return nullptr;
    std::string value = prepared_value(g_mime_header_get_raw_value(header));
    return GPtr<InternetAddressList>(internet_address_list_parse(nullptr, value.c_str()));
}

namespace {

// Every mailbox in order, members of groups included.
template <typename Visit> bool visit_mailboxes(InternetAddressList* list, Visit& visit) {
    int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (!visit_mailboxes(
                    internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), visit))
                return false;
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            if (!visit(INTERNET_ADDRESS_MAILBOX(address)))
                return false;
        }
    }
    return true;
}

} // namespace

InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
    InternetAddressMailbox* first = nullptr;
    auto visit = [&](InternetAddressMailbox* mailbox) {
        first = mailbox;
        return false;
    };
    visit_mailboxes(list, visit);
    return first;
}

std::vector<std::string> addresses_of(InternetAddressList* list) {
    std::vector<std::string> out;
    auto visit = [&](InternetAddressMailbox* mailbox) {
        std::string_view address = view_of(internet_address_mailbox_get_addr(mailbox));
        if (!address.empty())
            out.push_back(sanitize_utf8(address));
        return true;
    };
    visit_mailboxes(list, visit);
    return out;
}

std::string addresses_json(const std::vector<std::string>& addresses) {
    try {
        return util::dump_json(util::Json(addresses));
    } catch (const std::exception&) {
        return "[]";
    }
}

} // namespace quillmere::email
