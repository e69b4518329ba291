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

// The mail's whole document, for a sandboxed frame of its own that runs no script and loads
// nothing remote until asked: `<!DOCTYPE html>`, the html element, a head with the mail's style
// sheets (its own, and links to sheets on the web) and the body with its attributes. Everything
// that draws the mail stays: class, id, style and the presentational attributes on every kept
// element, tables, fonts, pictures and their sources. Still removed: scripts with their text,
// event handlers, addresses other than the listed schemes (and inline raster pictures where a
// picture goes), meta, base, forms, embedded documents, and links other than style sheets. The
// same guarantees as above: settled, bounded, never fails.
std::string sanitize_document(std::string_view html, const PartResolver& parts = {});

} // namespace quillmere::html
