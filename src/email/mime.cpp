// Parsing a captured message with GMime, deriving its stored record, header map, bodies and
// attachments, routing it to an inbox and storing it.
#include "email/processor.hpp"

#include "email/text.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmere::email {
namespace {

using util::is_valid_utf8;
using util::sanitize_utf8;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// GMime keeps process-wide tables (charsets, types); they are built once, by whichever thread
// processes the first message.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GChars = std::unique_ptr<char, GFree>;

struct ReferencesFree {
    void operator()(GMimeReferences* refs) const noexcept { g_mime_references_free(refs); }
};

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(g_mime_iconv_open(to, from)) {}
    ~Iconv() {
        if (ok())
            g_mime_iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

std::string_view view_of(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---- charsets ------------------------------------------------------------------------------

// Converts with iconv; a byte sequence the source charset does not define becomes U+FFFD.
// glibc's UTF-8 decoder, reached through any alias of UTF-8 ("utf_8", "u%tf-8"), passes the old
// five- and six-byte forms and code points past U+10FFFF through unchanged, so the output is
// checked once more.
std::string convert(iconv_t cd, std::string_view in) {
    std::string out;
    out.resize(in.size() + in.size() / 2 + 16);
    auto* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    std::size_t used = 0;
    auto grow = [&](std::size_t extra) {
        out.resize(out.size() + std::max(extra, out.size() / 2));
    };
    while (true) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        std::size_t rc = in_left ? iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left)
                                 : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
        int error = errno;
        used = static_cast<std::size_t>(out_ptr - out.data());
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0 && in_ptr != nullptr) {
                in_ptr = nullptr; // one more round to write the shift state back to initial
                continue;
            }
            break;
        }
        if (error == E2BIG) {
            grow(in_left * 2 + 16);
        } else if (error == EILSEQ || error == EINVAL) {
            if (out.size() - used < replacement_character.size())
                grow(16);
            out.replace(used, replacement_character.size(), replacement_character);
            used += replacement_character.size();
            if (error == EINVAL) { // truncated at the end of the input
                in_left = 0;
            } else {
                ++in_ptr;
                --in_left;
            }
        } else {
            break;
        }
    }
    out.resize(used);
    if (!is_valid_utf8(out))
        return sanitize_utf8(out);
    return out;
}

bool is_utf8_or_ascii(std::string_view charset) {
    return equals_ignoring_case(charset, "utf-8") || equals_ignoring_case(charset, "utf8") ||
           equals_ignoring_case(charset, "us-ascii") || equals_ignoring_case(charset, "ascii");
}

// Text in the part's declared charset, as UTF-8. Text without a usable charset that is not valid
// UTF-8 is read as Windows-1252, the superset of Latin-1 that unlabelled 8-bit mail nearly always
// turns out to be.
std::string text_to_utf8(std::string_view bytes, const char* declared) {
    std::string_view charset = view_of(declared);
    if (!charset.empty() && !is_utf8_or_ascii(charset)) {
        Iconv cd("UTF-8", declared);
        if (cd.ok())
            return convert(cd.get(), bytes);
    }
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    if (equals_ignoring_case(charset, "utf-8") || equals_ignoring_case(charset, "utf8"))
        return sanitize_utf8(bytes);
    Iconv cd("UTF-8", "windows-1252");
    if (cd.ok())
        return convert(cd.get(), bytes);
    return sanitize_utf8(bytes);
}

// ---- parsing ---------------------------------------------------------------------------------

// Where the body begins when the header block ends at a line that is neither a header field, a
// folded continuation nor empty; nothing when the block ends properly. A field name is printable
// ASCII without a colon, then the colon, perhaps after blanks (an obsolete form GMime reads).
std::optional<std::size_t> unannounced_body(std::string_view data) {
    std::size_t line = 0;
    while (line < data.size()) {
        std::size_t end = data.find('\n', line);
        std::string_view text = data.substr(line, end == std::string_view::npos ? end : end - line);
        if (text.empty() || text == "\r")
            return std::nullopt;
        bool continuation = line > 0 && (text[0] == ' ' || text[0] == '\t');
        if (!continuation) {
            std::size_t i = 0;
            while (i < text.size() && text[i] > ' ' && text[i] < 0x7F && text[i] != ':')
                ++i;
            std::size_t name_end = i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            if (name_end == 0 || i == text.size() || text[i] != ':')
                return line;
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        line = end + 1;
    }
    return std::nullopt;
}

// The parsed message over the bytes it was read from. GMime reads straight from the caller's
// buffer (a memory stream that does not own it) and keeps part contents as windows into it, so
// the buffer must outlive every GMime object here; the members are declared in that order.
class ParsedMessage {
public:
    ParsedMessage() = default;
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;

    bool parse(std::string_view data) {
        if (data.empty() || data.size() >= G_MAXUINT)
            return false;
        // An mbox envelope line ("From sender date") in front of the header block is no field.
        if (data.starts_with("From ")) {
            std::size_t end = data.find('\n');
            data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
            if (data.empty())
                return false;
        }
        // A line that is no header field ends the header block even without the empty line that
        // should come first: broken mailers do that, and the rest is the body the user wants to
        // see. GMime would drop that line and what follows it up to the next empty line (or give
        // up, when it is the first line), so the empty line is put in for it.
        std::optional<std::size_t> body = unannounced_body(data);
        if (!body)
            return parse_bytes(data);
        std::string_view line_end =
            *body >= 2 && data.substr(*body - 2, 2) == "\r\n" ? "\r\n" : "\n";
        with_blank_line_.reserve(data.size() + line_end.size());
        with_blank_line_.assign(data.substr(0, *body));
        with_blank_line_ += line_end;
        with_blank_line_ += data.substr(*body);
        return parse_bytes(with_blank_line_);
    }

    GMimeMessage* message() const { return message_.get(); }
    // The bytes GMime read; header offsets point into them.
    std::string_view bytes() const { return bytes_; }

private:
    bool parse_bytes(std::string_view bytes) {
        message_.reset();
        stream_.reset();
        array_.data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
        array_.len = static_cast<guint>(bytes.size());
        stream_.reset(g_mime_stream_mem_new_with_byte_array(&array_));
        // Read only; the stream must never free or grow the caller's memory.
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream_.get()));
        message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
        bytes_ = bytes;
        return message_ != nullptr;
    }

    std::string with_blank_line_;
    GByteArray array_{};
    GPtr<GMimeStream> stream_;
    GPtr<GMimeMessage> message_;
    std::string_view bytes_;
};

// ---- header fields ---------------------------------------------------------------------------

enum class FieldKind { raw, unstructured, message_ids, last_list_item, empty };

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
    {"From", FieldKind::empty},
    {"To", FieldKind::empty},
    {"Cc", FieldKind::empty},
    {"Bcc", FieldKind::empty},
    {"Reply-To", FieldKind::empty},
    {"Sender", FieldKind::empty},
    {"Resent-To", FieldKind::empty},
    {"Resent-From", FieldKind::empty},
    {"Resent-Bcc", FieldKind::empty},
    {"Resent-Cc", FieldKind::empty},
    {"Resent-Sender", FieldKind::empty},
    {"List-Archive", FieldKind::empty},
    {"List-Help", FieldKind::empty},
    {"List-ID", FieldKind::empty},
    {"List-Owner", FieldKind::empty},
    {"List-Post", FieldKind::empty},
    {"List-Subscribe", FieldKind::empty},
    {"List-Unsubscribe", FieldKind::empty},
    {"Date", FieldKind::empty},
    {"Resent-Date", FieldKind::empty},
    {"Content-Type", FieldKind::empty},
    {"Content-Disposition", FieldKind::empty},
    {"Received", FieldKind::empty},
};

const KnownField* known_field(std::string_view name) {
    for (const KnownField& field : known_fields)
        if (equals_ignoring_case(field.name, name))
            return &field;
    return nullptr;
}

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

// A header value ready for GMime's decoders: unfolded, with split encoded-word runs joined.
std::string prepared_value(const char* raw) {
    GChars unfolded = unfold(raw);
    return join_split_encoded_words(view_of(unfolded.get()));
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
    case FieldKind::empty:
        break;
    }
    return {};
}

struct Field {
    GMimeHeader* header;
    std::string_view name; // canonical for known names, as written otherwise
    FieldKind kind;
};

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

// ---- bodies and attachments ------------------------------------------------------------------

struct AttachmentPart {
    GMimeObject* object;
    GMimeMultipart* parent; // the multipart holding it, null at the top level
};

struct Structure {
    GMimePart* html = nullptr;
    GMimePart* text = nullptr;
    std::vector<AttachmentPart> attachments;
};

bool is_attachment_disposition(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

bool has_type(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

GMimeHeader* content_type_header(GMimeObject* object);

// A Content-Type without a "/" ("text; charset=us-ascii") is invalid, and RFC 2045 reads an
// invalid one as text/plain; charset=us-ascii. GMime reads it as application/octet-stream, which
// would hide the body as a file.
bool has_invalid_content_type(GMimeObject* object) {
    GMimeHeader* header = content_type_header(object);
    if (!header)
        return false;
    GChars unfolded = unfold(g_mime_header_get_raw_value(header));
    std::string_view written = view_of(unfolded.get());
    return written.substr(0, written.find(';')).find('/') == std::string_view::npos;
}

// Depth first, in the order of the text. A part marked as an attachment always is one; plain
// text and HTML parts that are not are the bodies (the first of each kind is kept, which inside a
// multipart/alternative are its two versions); every other leaf, inline images of a
// multipart/related included, and every attached message is an attachment.
void collect_structure(GMimeObject* root, Structure& out) {
    struct Pending {
        GMimeObject* object;
        GMimeMultipart* parent;
    };
    std::vector<Pending> stack{{root, nullptr}};
    while (!stack.empty()) {
        auto [object, parent] = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            auto* multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                stack.push_back({g_mime_multipart_get_part(multipart, i), multipart});
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            out.attachments.push_back({object, parent});
        } else if (GMIME_IS_PART(object)) {
            if (!is_attachment_disposition(object)) {
                if (has_type(object, "text", "plain") || has_invalid_content_type(object)) {
                    if (!out.text)
                        out.text = GMIME_PART(object);
                    continue;
                }
                if (has_type(object, "text", "html")) {
                    if (!out.html)
                        out.html = GMIME_PART(object);
                    continue;
                }
            }
            out.attachments.push_back({object, parent});
        }
    }
}

// The transfer-decoded content of a leaf part, held in a memory stream.
class DecodedContent {
public:
    explicit DecodedContent(GMimePart* part) {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        // Decoding never makes content longer than its encoded form, so reserving that much
        // spares the buffer its repeated growth on large attachments.
        gint64 encoded = -1;
        if (content)
            if (GMimeStream* source = g_mime_data_wrapper_get_stream(content))
                encoded = g_mime_stream_length(source);
        stream_.reset(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(
            encoded > 0 && encoded < G_MAXUINT ? static_cast<guint>(encoded) : 0)));
        if (content)
            g_mime_data_wrapper_write_to_stream(content, stream_.get());
    }
    std::string_view bytes() const {
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream_.get()));
        return array && array->data
                   ? std::string_view(reinterpret_cast<const char*>(array->data), array->len)
                   : std::string_view();
    }

private:
    GPtr<GMimeStream> stream_;
};

std::string text_of(GMimePart* part) {
    DecodedContent content(part);
    if (has_invalid_content_type(GMIME_OBJECT(part)))
        return text_to_utf8(content.bytes(), "us-ascii");
    return text_to_utf8(content.bytes(),
                        g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"));
}

// Where a line starting with the multipart's delimiter begins, at or after `from`.
std::size_t find_delimiter_line(std::string_view bytes, std::size_t from,
                                std::string_view boundary) {
    std::string delimiter = "--";
    delimiter += boundary;
    std::size_t line = from;
    while (line < bytes.size()) {
        if (bytes.substr(line).starts_with(delimiter)) {
            std::string_view rest = bytes.substr(line + delimiter.size());
            if (rest.starts_with("--"))
                return line;
            std::size_t i = 0;
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
                ++i;
            if (i == rest.size() || rest[i] == '\r' || rest[i] == '\n')
                return line;
        }
        std::size_t newline = bytes.find('\n', line);
        if (newline == std::string_view::npos)
            break;
        line = newline + 1;
    }
    return std::string_view::npos;
}

// The bytes of an attached message exactly as they were received: from the end of its part's
// header block to the line break before the next delimiter of the enclosing multipart (or to
// the end of the text when the message body itself is the attached message).
std::optional<std::string_view> attached_message_bytes(std::string_view bytes,
                                                       const AttachmentPart& part) {
    GMimeHeaderList* list = g_mime_object_get_header_list(part.object);
    gint64 last_offset = -1;
    for (int i = 0, n = list ? g_mime_header_list_get_count(list) : 0; i < n; ++i)
        last_offset = std::max(last_offset,
                               g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i)));
    if (last_offset < 0 || static_cast<std::uint64_t>(last_offset) >= bytes.size())
        return std::nullopt;

    // A header block cannot hold an empty line, so the first one after its last field ends it.
    std::size_t start = std::string_view::npos;
    for (std::size_t newline = bytes.find('\n', static_cast<std::size_t>(last_offset));
         newline != std::string_view::npos; newline = bytes.find('\n', newline + 1)) {
        std::string_view after = bytes.substr(newline + 1);
        if (after.empty() || after.starts_with("\n")) {
            start = std::min(bytes.size(), newline + 2);
            break;
        }
        if (after.starts_with("\r\n")) {
            start = newline + 3;
            break;
        }
    }
    if (start == std::string_view::npos)
        return std::nullopt;

    std::size_t end = bytes.size();
    if (part.parent) {
        const char* boundary = g_mime_multipart_get_boundary(part.parent);
        if (!boundary)
            return std::nullopt;
        std::size_t line = find_delimiter_line(bytes, start, boundary);
        if (line != std::string_view::npos) {
            end = line;
            // The line break before a delimiter belongs to the delimiter.
            if (end > start && bytes[end - 1] == '\n')
                --end;
            if (end > start && bytes[end - 1] == '\r')
                --end;
        }
    }
    return bytes.substr(start, end - start);
}

// GMime's own rendering of an attached message, for the rare layouts whose bytes cannot be
// located in the text (a part without any header field of its own).
std::string serialised_message(std::string_view bytes, GMimeObject* object) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!message)
        return {};
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    GMimeFormatOptions* options = g_mime_format_options_new();
    if (bytes.find("\r\n") != std::string_view::npos)
        g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream.get());
    g_mime_format_options_free(options);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The value of parameter `name` as written in a raw Content-Type or Content-Disposition value
// (quotes removed, escapes resolved), when it is written in the plain name=value form.
std::optional<std::string> raw_parameter(std::string_view value, std::string_view name) {
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && is_blank(value[pos]))
            ++pos;
        std::size_t equals = value.find('=', pos);
        if (equals == std::string_view::npos)
            return std::nullopt;
        bool wanted = equals_ignoring_case(trim_blanks(value.substr(pos, equals - pos)), name);
        pos = equals + 1;
        while (pos < value.size() && is_blank(value[pos]))
            ++pos;
        std::string text;
        if (pos < value.size() && value[pos] == '"') {
            for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
                if (value[pos] == '\\' && pos + 1 < value.size())
                    ++pos;
                text += value[pos];
            }
            pos = value.find(';', pos);
        } else {
            std::size_t end = value.find(';', pos);
            text = trim_blanks(value.substr(pos, end == std::string_view::npos ? end : end - pos));
            pos = end;
        }
        if (wanted)
            return text;
    }
    return std::nullopt;
}

// A file name parameter as GMime decodes it, except that one written as encoded words is
// decoded here too, so that the GMime fault with split encoded words (see above) does not cut
// it short; Outlook writes long non-ASCII file names that way.
std::string filename_parameter(GMimeObject* object, const char* header_name, const char* name) {
    std::string_view decoded =
        view_of(std::string_view(header_name) == "Content-Type"
                    ? g_mime_object_get_content_type_parameter(object, name)
                    : g_mime_object_get_content_disposition_parameter(object, name));
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list ? g_mime_header_list_get_header(list, header_name) : nullptr;
    if (decoded.empty() || !header)
        return std::string(decoded);
    GChars unfolded = unfold(g_mime_header_get_raw_value(header));
    auto raw = raw_parameter(view_of(unfolded.get()), name);
    if (!raw || raw->find("=?") == std::string::npos)
        return std::string(decoded);
    std::string joined = join_split_encoded_words(*raw);
    GChars text(g_mime_utils_header_decode_text(nullptr, joined.c_str()));
    return std::string(view_of(text.get()));
}

std::string attachment_filename(GMimeObject* object) {
    std::string name = filename_parameter(object, "Content-Disposition", "filename");
    if (name.empty())
        name = filename_parameter(object, "Content-Type", "name");
    if (name.empty())
        return "attachment";
    return sanitize_utf8(name);
}

GMimeHeader* content_type_header(GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    return list ? g_mime_header_list_get_header(list, "Content-Type") : nullptr;
}

std::string attachment_content_type(GMimeObject* object) {
    GMimeHeader* header = content_type_header(object);
    if (!header)
        return "application/octet-stream";
    // GMime reads a type without a subtype as application/octet-stream; the type as written
    // says more.
    GChars unfolded = unfold(g_mime_header_get_raw_value(header));
    std::string_view written = view_of(unfolded.get());
    written = trim_blanks(written.substr(0, written.find(';')));
    if (!written.empty() && written.find('/') == std::string_view::npos)
        return sanitize_utf8(written);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    std::string out(view_of(g_mime_content_type_get_media_type(type)));
    std::string_view subtype = view_of(g_mime_content_type_get_media_subtype(type));
    if (!subtype.empty()) {
        out += '/';
        out += subtype;
    }
    return sanitize_utf8(out);
}

} // namespace

std::expected<ParsedEmail, std::string>
EmailProcessor::parse(const smtp::RawSmtpMessage& message) {
    ensure_gmime();
    ParsedMessage parsed;
    if (!parsed.parse(message.data))
        return std::unexpected("Failed to parse email");
    GMimeMessage* mime = parsed.message();

    std::vector<Field> fields = top_level_fields(mime);
    ParsedEmail out;
    db::NewEmail& email = out.email;

    if (GMimeHeader* header = last_field(fields, "Message-ID"))
        email.message_id = last_message_id(g_mime_header_get_raw_value(header));

    GPtr<InternetAddressList> from = parse_addresses(last_field(fields, "From"));
    auto first_mailbox = [&](InternetAddressMailbox* mailbox) {
        std::string_view address = view_of(internet_address_mailbox_get_addr(mailbox));
        if (!address.empty()) {
            email.from_address = sanitize_utf8(address);
            email.from_name =
                sanitize_utf8(view_of(internet_address_get_name(INTERNET_ADDRESS(mailbox))));
        }
        return false;
    };
    visit_mailboxes(from.get(), first_mailbox);
    if (email.from_address.empty())
        email.from_address = message.from;

    GPtr<InternetAddressList> to = parse_addresses(last_field(fields, "To"));
    std::vector<std::string> to_addresses = to ? addresses_of(to.get()) : message.to;
    std::vector<std::string> cc_addresses =
        addresses_of(parse_addresses(last_field(fields, "Cc")).get());
    std::vector<std::string> bcc_addresses =
        addresses_of(parse_addresses(last_field(fields, "Bcc")).get());

    if (GMimeHeader* header = last_field(fields, "Subject"))
        email.subject = decode_unstructured(g_mime_header_get_raw_value(header));
    if (email.subject.empty())
        email.subject = "(no subject)";

    Structure structure;
    if (GMimeObject* body = g_mime_message_get_mime_part(mime))
        collect_structure(body, structure);
    if (structure.html)
        email.html_body = text_of(structure.html);
    if (structure.text)
        email.text_body = text_of(structure.text);
    if (structure.text && !structure.html)
        email.html_body = text_to_html(email.text_body);
    else if (structure.html && !structure.text)
        email.text_body = html_to_text(email.html_body);

    // Data lines may carry any bytes (8BITMIME); the text column holds their UTF-8 reading, and
    // the bytes themselves are kept beside it so that an export gives back what was sent.
    if (is_valid_utf8(message.data)) {
        email.raw_source = message.data;
    } else {
        email.raw_source = sanitize_utf8(message.data);
        email.raw_bytes = message.data;
    }
    email.headers_json = headers_json(fields);
    email.has_attachments = !structure.attachments.empty();
    email.size_bytes = static_cast<std::int64_t>(message.data.size());

    email.to_addresses = addresses_json(to_addresses);
    email.cc_addresses = addresses_json(cc_addresses);
    email.bcc_addresses = addresses_json(bcc_addresses);
    email.envelope_to = addresses_json(message.to);
    out.route_addresses = std::move(to_addresses);

    for (const AttachmentPart& part : structure.attachments) {
        ParsedAttachment& file = out.attachments.emplace_back();
        file.filename = attachment_filename(part.object);
        file.content_type = attachment_content_type(part.object);
        if (const char* id = g_mime_object_get_content_id(part.object); id && *id)
            file.content_id = sanitize_utf8(id);
        if (GMIME_IS_MESSAGE_PART(part.object)) {
            if (auto bytes = attached_message_bytes(parsed.bytes(), part))
                file.content = *bytes;
            else
                file.content = serialised_message(parsed.bytes(), part.object);
        } else if (content_type_header(part.object) && has_type(part.object, "text", "*")) {
            // A part without a Content-Type is stored as application/octet-stream, so its bytes
            // stay as they came; a declared text part is stored as UTF-8 text.
            file.content = text_of(GMIME_PART(part.object));
        } else {
            DecodedContent content(GMIME_PART(part.object));
            file.content = content.bytes();
        }
    }

    out.links = extract_links(email.html_body, email.text_body);
    return out;
}

std::expected<Processed, std::string>
EmailProcessor::store(db::Database& db, const ParsedEmail& parsed, std::int64_t received_at) {
    std::string failure;
    Processed processed;
    auto stored = db.transaction([&]() -> db::Result<void> {
        // The first To address that some inbox pattern matches decides; a failed lookup only
        // passes the turn to the next address.
        for (const std::string& address : parsed.route_addresses) {
            auto found = db.find_inbox_by_address(address);
            if (found && *found) {
                processed.inbox_id = (*found)->id;
                break;
            }
        }
        if (processed.inbox_id.empty()) {
            auto inbox = db.get_or_create_default_inbox();
            if (!inbox) {
                failure = fmt::format("Failed to get/create inbox: {}", inbox.error().message);
                return std::unexpected(inbox.error());
            }
            processed.inbox_id = inbox->id;
        }

        db::NewEmail email = parsed.email;
        email.inbox_id = processed.inbox_id;
        email.received_at = received_at;
        auto email_id = db.insert_email(email);
        if (!email_id) {
            failure = fmt::format("DB insert error: {}", email_id.error().message);
            return std::unexpected(email_id.error());
        }
        processed.email_id = std::move(*email_id);
        // A message without its files or links would look whole and not be: all or nothing.
        for (const ParsedAttachment& file : parsed.attachments) {
            auto id = db.insert_attachment(processed.email_id, file.filename, file.content_type,
                                           file.content, file.content_id);
            if (!id) {
                failure = fmt::format("DB insert error: {}", id.error().message);
                return std::unexpected(id.error());
            }
        }
        if (auto ok = db.insert_link_checks(processed.email_id, parsed.links); !ok) {
            failure = fmt::format("DB insert error: {}", ok.error().message);
            return ok;
        }
        return {};
    });
    if (!stored)
        return std::unexpected(failure.empty()
                                   ? fmt::format("DB insert error: {}", stored.error().message)
                                   : failure);
    return processed;
}

std::expected<Processed, std::string> EmailProcessor::process(db::Database& db,
                                                              const smtp::RawSmtpMessage& message) {
    auto parsed = parse(message);
    if (!parsed)
        return std::unexpected(parsed.error());
    return store(db, *parsed, util::unix_now());
}

} // namespace quillmere::email
