// The module's one entry: what the executable looks up after loading it.
#include "app/desktop/window.hpp"
#include "app/desktop_module.hpp"
#include "util/build_info.hpp"

extern "C" __attribute__((visibility("default"))) const quillmere::app::DesktopModule
    quillmere_desktop_module{quillmere::build_info::version, &quillmere::app::desktop::run_window};
