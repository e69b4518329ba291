// Temporary directories and file helpers for tests.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::testing {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    // mkdtemp replaces the six X's with unique characters, creates the directory and writes the
    // final name back into templ.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check after the write also catches a file that could not be opened, since the write then
    // fails too.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(QUILLMERE_FIXTURES_DIR) / relative;
}

} // namespace quillmere::testing
