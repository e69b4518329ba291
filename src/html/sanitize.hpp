// Cleaning untrusted HTML before a page inserts it into its own document.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::html {

// Keeps only an allow-list of HTML elements and attributes: an element outside it is dropped and
// its content kept (so a script's text stays as plain text), other attributes and comments go,
// URL attributes keep only listed schemes or relative addresses, and every `a` gets
// rel="noopener noreferrer". The result is written so that parsing it again gives the same tree,
// and cleaning it again changes nothing. Markup past the bound on tree building keeps its text
// and line breaks only. Never fails: any input yields a (possibly empty) text.
//
// An image may show a raster picture written inline (data:image/png, gif, jpeg, webp, avif, bmp,
// x-icon), and nothing else may carry a data: address. SVG is left out: as a document it runs
// script, and nothing a mail needs is lost without it.
//
// `parts` answers for an image whose source names a part of the same message (cid:, the
// Content-ID after percent-decoding): the address to show instead, which must itself pass the
// rules above (a raster data: address), or nothing, and then the image keeps no source.
using PartResolver = std::function<std::optional<std::string>(std::string_view content_id)>;
std::string sanitize(std::string_view html, const PartResolver& parts = {});

} // namespace quillmere::html
