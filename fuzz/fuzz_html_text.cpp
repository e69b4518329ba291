// HTML-to-text on any bytes: no crash, no hang, and UTF-8 out.
#include "check.hpp"

#include "html/text.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(quillmere::util::is_valid_utf8(quillmere::html::to_text(html)));
    return 0;
}
