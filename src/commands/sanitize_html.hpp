// Cleaning a message's HTML body: a fragment for a page of the caller's, or the whole document
// for the viewer's frame.
#pragma once

#include "db/database.hpp"

#include <string>
#include <string_view>

namespace quillmere::commands {

// Keeps only an allow-list of HTML elements and attributes: an element outside it is dropped and
// its content kept (so a script's text stays as plain text), other attributes and comments go,
// URL attributes keep only listed schemes or relative addresses (and images inline raster
// pictures), and every `a` gets rel="noopener noreferrer". The result is written so that parsing
// it again gives the same tree, and cleaning it again changes nothing. Never fails: any input
// yields a (possibly empty) text. Images whose source names a message part (cid:) lose it.
std::string sanitize_html(std::string_view html);

// The same, showing the images that name a part of message `email_id` (cid:) from that part, as
// data: addresses; an image naming no such part, or a part that is no raster picture, keeps no
// source. At most `max_inline` bytes of such addresses are written in all (one picture named a
// thousand times must not make a result of a thousand copies); images past that keep none.
inline constexpr std::size_t max_inline_bytes = 32 * 1024 * 1024;
std::string sanitize_html(std::string_view html, db::Database& db, std::string_view email_id,
                          std::size_t max_inline = max_inline_bytes);

// The mail's whole document for the viewer's sandboxed frame (html::sanitize_document): its head
// styles, its body's attributes and everything presentational kept; the same parts behind cid:.
std::string preview_document(std::string_view html);
std::string preview_document(std::string_view html, db::Database& db, std::string_view email_id,
                             std::size_t max_inline = max_inline_bytes);

} // namespace quillmere::commands
