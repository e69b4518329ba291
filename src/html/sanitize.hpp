// Cleaning untrusted HTML before a page inserts it into its own document.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::html {

// Keeps only an allow-list of HTML elements and attributes: an element outside it is dropped and
// its content kept (so a script's text stays as plain text), other attributes and comments go,
// URL attributes keep only listed schemes or relative addresses, and every `a` gets
// rel="noopener noreferrer". The result is written so that parsing it again gives the same tree,
// and cleaning it again changes nothing. Markup past the bound on tree building keeps its text
// and line breaks only. Never fails: any input yields a (possibly empty) text.
std::string sanitize(std::string_view html);

} // namespace quillmere::html
