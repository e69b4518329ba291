// The sanitize_html command: the html module's cleaner, as the page calls it.
#include "commands/sanitize_html.hpp"

#include "html/sanitize.hpp"

namespace quillmere::commands {

std::string sanitize_html(std::string_view html) {
    return html::sanitize(html);
}

} // namespace quillmere::commands
