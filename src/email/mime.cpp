// The MIME parts of a message: which are its bodies and which its attachments, the decoded
// content of each, and an attachment's file name and type.
#include "email/mime.hpp"

#include "email/charset.hpp"
#include "email/headers.hpp"
#include "util/utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email {
namespace {

using util::sanitize_utf8;

bool is_attachment_disposition(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

bool has_type(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

GMimeHeader* content_type_header(GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    return list ? g_mime_header_list_get_header(list, "Content-Type") : nullptr;
}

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

} // namespace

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

namespace {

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

} // namespace

std::string text_of(GMimePart* part) {
    DecodedContent content(part);
    if (has_invalid_content_type(GMIME_OBJECT(part)))
        return text_to_utf8(content.bytes(), "us-ascii");
    return text_to_utf8(content.bytes(),
                        g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"));
}

namespace {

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
// decoded here too, so that the GMime fault with split encoded words (see
// join_split_encoded_words) does not cut it short; Outlook writes long non-ASCII file names that
// way.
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

ParsedAttachment decoded_attachment(std::string_view bytes, const AttachmentPart& part) {
    ParsedAttachment file;
    file.filename = attachment_filename(part.object);
    file.content_type = attachment_content_type(part.object);
    if (const char* id = g_mime_object_get_content_id(part.object); id && *id)
        file.content_id = sanitize_utf8(id);
    if (GMIME_IS_MESSAGE_PART(part.object)) {
        if (auto message = attached_message_bytes(bytes, part))
            file.content = *message;
        else
            file.content = serialised_message(bytes, part.object);
    } else if (content_type_header(part.object) && has_type(part.object, "text", "*")) {
        // A part without a Content-Type is stored as application/octet-stream, so its bytes
        // stay as they came; a declared text part is stored as UTF-8 text.
        file.content = text_of(GMIME_PART(part.object));
    } else {
        DecodedContent content(GMIME_PART(part.object));
        file.content = content.bytes();
    }
    return file;
}

} // namespace quillmere::email
