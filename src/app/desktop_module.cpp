// Finding and loading the desktop window's module.
#include "app/desktop_module.hpp"

#include "util/build_info.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace quillmere::app {

std::expected<const DesktopModule*, std::string> load_desktop_module() {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("cannot find the executable: " + error.message());
    const auto dir = executable.parent_path();
    // Installed, then a build tree. Only these two, both next to the executable: a module found
    // anywhere else could come from another build.
    const fs::path candidates[] = {dir / "../lib/quillmere" / desktop_module_name,
                                   dir / desktop_module_name};
    for (const auto& path : candidates) {
        if (!fs::exists(path, error))
            continue;
        // RTLD_NOW: a missing library or symbol shows here, not in the middle of the window.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            return std::unexpected(why ? std::string(why) : path.string() + " does not load");
        }
        const auto* module = static_cast<const DesktopModule*>(dlsym(handle, desktop_module_symbol));
        if (!module) {
            dlclose(handle);
            return std::unexpected(path.lexically_normal().string() + " is not Quillmere's window");
        }
        if (module->version != build_info::version) {
            const std::string text = path.lexically_normal().string() + " is from version " +
                                     std::string(module->version) + ", this program is " +
                                     std::string(build_info::version);
            dlclose(handle);
            return std::unexpected(text);
        }
        return module;
    }
    return std::unexpected(std::string(desktop_module_name) + " is not installed beside " +
                           executable.string());
}

} // namespace quillmere::app
