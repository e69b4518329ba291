// The desktop window as a module: the executable maps GTK and WebKit only when it opens a window,
// by loading quillmere-desktop.so, so the headless program carries none of the GUI libraries.
#pragma once

#include "app/startup.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quillmere::app {

// What the module offers, under the name `desktop_module_symbol`.
struct DesktopModule {
    // The version of the build it came from; both halves must come from the same build, since
    // the module calls into the executable's own code.
    std::string_view version;
    // Runs the window until the application ends; returns the exit status.
    int (*run_window)(const Options& options, int argc, char** argv);
};

inline constexpr const char* desktop_module_symbol = "quillmere_desktop_module";
inline constexpr const char* desktop_module_name = "quillmere-desktop.so";

// Loads the module installed beside the executable (<prefix>/lib/quillmere/ for <prefix>/bin/),
// else the one in the executable's own directory (a build tree). The module stays loaded for the
// life of the process. Fails with a text saying why: not built, not found, or not loadable (its
// libraries are missing).
std::expected<const DesktopModule*, std::string> load_desktop_module();

} // namespace quillmere::app
