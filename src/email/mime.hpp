// The MIME parts of a message as the record reads them: the walk that finds its bodies and its
// attachments, and what each part holds. Not used outside src/email.
#pragma once

#include "email/processor.hpp"

#include <gmime/gmime.h>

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

// The bodies and the attachments of the part tree under `root`.
void collect_structure(GMimeObject* root, Structure& out);
// A body part's text as UTF-8.
std::string text_of(GMimePart* part);
// An attachment as it is stored: name, type, Content-ID and content. `bytes` are those the
// message was parsed from; an attached message is kept as it was received.
ParsedAttachment decoded_attachment(std::string_view bytes, const AttachmentPart& part);

} // namespace quillmere::email
