// The sanitize_html command: the html module's cleaner, with a message's own parts behind cid:.
#include "commands/sanitize_html.hpp"

#include "html/sanitize.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"

#include <map>
#include <optional>

namespace quillmere::commands {
namespace {

// The type a picture is shown as: the declared one when it is a raster type the cleaner admits,
// else what its first bytes say (senders often declare application/octet-stream), else none.
std::optional<std::string> picture_type(std::string_view declared, std::string_view bytes) {
    std::string type = util::ascii_lower(declared.substr(0, declared.find(';')));
    for (std::string_view known : {"image/png", "image/gif", "image/jpeg", "image/jpg",
                                   "image/pjpeg", "image/webp", "image/avif", "image/bmp",
                                   "image/x-icon", "image/vnd.microsoft.icon"})
        if (type == known)
            return type;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return "image/gif";
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

using Cleaner = std::string (*)(std::string_view, const html::PartResolver&);

// `clean` with message `email_id`'s own parts behind cid: addresses.
std::string with_parts(Cleaner clean, std::string_view html, db::Database& db,
                       std::string_view email_id, std::size_t max_inline) {
    // A store that cannot be read leaves the images empty; the rest of the mail still shows.
    auto parts = db.list_inline_parts(email_id);
    if (!parts || parts->empty())
        return clean(html, {});
    std::map<std::string, std::string> addresses; // content id -> data: address, made once
    std::size_t written = 0;
    auto resolve = [&](std::string_view content_id) -> std::optional<std::string> {
        // The id as written first; mail clients then forgive a difference in ASCII case.
        const db::InlinePart* found = nullptr;
        for (const auto& part : *parts)
            if (part.content_id == content_id) {
                found = &part;
                break;
            }
        if (!found)
            for (const auto& part : *parts)
                if (util::ascii_lower(part.content_id) == util::ascii_lower(content_id)) {
                    found = &part;
                    break;
                }
        if (!found)
            return std::nullopt;
        auto made = addresses.find(found->content_id);
        if (made == addresses.end()) {
            const auto type = picture_type(found->content_type, found->content);
            if (!type)
                return std::nullopt;
            made = addresses
                       .emplace(found->content_id,
                                "data:" + *type + ";base64," + util::base64_encode(found->content))
                       .first;
        }
        if (written + made->second.size() > max_inline)
            return std::nullopt;
        written += made->second.size();
        return made->second;
    };
    return clean(html, resolve);
}

} // namespace

std::string sanitize_html(std::string_view html) { return html::sanitize(html); }

std::string sanitize_html(std::string_view html, db::Database& db, std::string_view email_id,
                          std::size_t max_inline) {
    return with_parts(html::sanitize, html, db, email_id, max_inline);
}

std::string preview_document(std::string_view html) { return html::sanitize_document(html); }

std::string preview_document(std::string_view html, db::Database& db, std::string_view email_id,
                             std::size_t max_inline) {
    return with_parts(html::sanitize_document, html, db, email_id, max_inline);
}

} // namespace quillmere::commands
