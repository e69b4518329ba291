# The desktop window: GTK 3 and WebKitGTK 4.1. A library of its own so that everything without a
# GUI (the tests of the other modules, the benchmarks) links without GTK.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

file(GLOB quillmere_desktop_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/desktop/*.cpp)
# Object files rather than an archive: quillmere_app's start-up calls into the window, and the
# window builds on quillmere_app, so an archive would have to appear on both sides of it.
add_library(quillmere_desktop OBJECT ${quillmere_desktop_sources})
target_include_directories(quillmere_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_desktop PUBLIC quillmere_app PRIVATE PkgConfig::WEBKITGTK)
# Included from the top level after the module list was read: the unit tests join it here.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/desktop)
  list(APPEND QUILLMERE_TEST_MODULES desktop)
endif()

include(GNUInstallDirs)
install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/src/app/desktop/quillmere.desktop.in
               ${PROJECT_BINARY_DIR}/generated/${QUILLMERE_APP_ID}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/${QUILLMERE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/icons/quillmere.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QUILLMERE_APP_ID}.svg)
