// The sanitiser on any bytes, as a fragment and as a whole document: no crash, no hang, and
// cleaning its output again changes nothing.
#include "check.hpp"

#include "html/sanitize.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    std::string once = quillmere::html::sanitize(html);
    FUZZ_CHECK(quillmere::html::sanitize(once) == once);
    std::string document = quillmere::html::sanitize_document(html);
    FUZZ_CHECK(quillmere::html::sanitize_document(document) == document);
    return 0;
}
