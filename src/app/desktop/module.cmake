# The desktop window: GTK 3 and WebKitGTK 4.1, built as a module (quillmere-desktop.so) that the
# executable loads with dlopen only when it opens a window, so the headless program never maps the
# GUI libraries. The module takes everything else (the core, spdlog, ...) from the executable,
# which exports its symbols for it: one copy of each, shared state included.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# The window's decisions that need no display: a library of their own, tested without one.
add_library(quillmere_desktop STATIC ${PROJECT_SOURCE_DIR}/src/app/desktop/files.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/notify.cpp)
target_include_directories(quillmere_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                    ${PROJECT_BINARY_DIR}/generated)
set_target_properties(quillmere_desktop PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(quillmere-desktop MODULE ${PROJECT_SOURCE_DIR}/src/app/desktop/window.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/menu.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/navigation.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/notifications.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/page_bridge.cpp
                                     ${PROJECT_SOURCE_DIR}/src/app/desktop/module_entry.cpp)
set_target_properties(quillmere-desktop PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                                                                 ${PROJECT_BINARY_DIR})
# Headers only from the core: its code is the executable's. Shared libraries (spdlog, fmt) are
# the same objects the executable maps.
target_include_directories(quillmere-desktop PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                     ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(quillmere-desktop PRIVATE quillmere_desktop PkgConfig::WEBKITGTK
                      quillmere_asio spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
set_target_properties(quillmere PROPERTIES ENABLE_EXPORTS ON)
# Building the program builds its window.
add_dependencies(quillmere quillmere-desktop)

# Included from the top level after the module list was read: the unit tests join it here.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/desktop)
  list(APPEND QUILLMERE_TEST_MODULES desktop)
endif()
