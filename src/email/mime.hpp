// The MIME parts of a message as the record reads them: the walk that finds its bodies and its
// attachments, and what each part holds. Not used outside src/email.
#pragma once

#include "email/gmime_support.hpp"

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::email {

struct AttachmentPart {
    GMimeObject* object;
    GMimeMultipart* parent; // the multipart holding it, null at the top level
};

struct Structure {
    GMimePart* html = nullptr;
    GMimePart* text = nullptr;
    std::vector<AttachmentPart> attachments;
};

bool has_type(GMimeObject* object, const char* type, const char* subtype);
GMimeHeader* content_type_header(GMimeObject* object);

// The bodies and the attachments of the part tree under `root`.
void collect_structure(GMimeObject* root, Structure& out);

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

// A body part's text as UTF-8.
std::string text_of(GMimePart* part);
// The bytes of an attached message as received, when they can be located in `bytes`.
std::optional<std::string_view> attached_message_bytes(std::string_view bytes,
                                                       const AttachmentPart& part);
std::string serialised_message(std::string_view bytes, GMimeObject* object);
std::string attachment_filename(GMimeObject* object);
std::string attachment_content_type(GMimeObject* object);

} // namespace quillmere::email
