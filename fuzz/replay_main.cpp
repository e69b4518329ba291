// A plain main for the fuzz targets: runs every file named, and every file in every folder
// named, through LLVMFuzzerTestOneInput once. A crash or a failed check ends it as it would end
// the fuzzer. A name that is not there, or a folder with no file in it, fails the run: a corpus
// that went missing must not pass as replayed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool run(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    bool failed = argc < 2;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            std::size_t found = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) {
                    failed |= !run(entry.path());
                    ++found;
                }
            if (found == 0) {
                std::fprintf(stderr, "%s holds no input\n", path.c_str());
                failed = true;
            }
            inputs += found;
        } else if (std::filesystem::is_regular_file(path, ec)) {
            failed |= !run(path);
            ++inputs;
        } else {
            std::fprintf(stderr, "%s: no such file or folder\n", path.c_str());
            failed = true;
        }
    }
    std::printf("%zu inputs replayed\n", inputs);
    return failed ? 1 : 0;
}
