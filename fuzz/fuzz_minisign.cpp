// Minisign signature and key parsing, and the trusted comment's release words: the input is the
// data, the signature and the public key, separated by NUL bytes. Nothing here may verify except
// by a valid signature, which random bytes do not make; the check is that nothing crashes and a
// failure is a value.
#include "update/update.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t first = input.find('\0');
    std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    std::string_view message = input.substr(0, first);
    std::string_view signature =
        first == std::string_view::npos ? std::string_view{}
                                        : input.substr(first + 1, second - first - 1);
    std::string_view key =
        second == std::string_view::npos ? std::string_view{} : input.substr(second + 1);
    (void)quillmere::update::verify_signature(message, signature, key);
    // The signature file and the key each on their own, as the whole input.
    (void)quillmere::update::verify_signature("", input, input);
    // The trusted comment's release words.
    (void)quillmere::update::parse_release_comment(input);
    return 0;
}
