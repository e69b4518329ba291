// The page's files as the program serves them: embedded at build time from the page's build.
#pragma once

#include <string_view>
#include <vector>

namespace quillmere::app {

struct PageFile {
    std::string_view path; // "/index.html", "/assets/index-3f2a.js", ...
    std::string_view media_type;
    std::string_view body;
};

struct PageFiles {
    std::vector<PageFile> files;
    // The Content-Security-Policy sent with every page file.
    std::string_view csp;

    const PageFile* find(std::string_view path) const {
        for (const auto& file : files)
            if (file.path == path)
                return &file;
        return nullptr;
    }
};

// The copy built into this executable.
const PageFiles& embedded_page();

} // namespace quillmere::app
