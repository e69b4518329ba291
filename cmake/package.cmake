# What `cmake --install` puts where, and the Debian package CPack makes of it:
#   cmake --build build --target quillmere package_files && (cd build && cpack)
# (scripts/package does both). Installing never builds everything first: only what is named.
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(package_dir ${PROJECT_BINARY_DIR}/package)
set(package_files)

# The manual page, compressed as Debian ships them (-n: no time stamp, the same bytes each build).
add_custom_command(OUTPUT ${package_dir}/quillmere.1.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/quillmere.1 >
                           ${package_dir}/quillmere.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quillmere.1 VERBATIM)
list(APPEND package_files ${package_dir}/quillmere.1.gz)
install(FILES ${package_dir}/quillmere.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Headless capture in the background for one user: systemctl --user enable --now quillmere
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmere.service
        DESTINATION lib/systemd/user)

# Debian's own documents: the copyright file and, for a package made from its own upstream
# (a native package: no Debian revision in its version), the changelog as changelog.gz.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${package_dir}/changelog.gz
                   COMMAND gzip -9n -c ${package_dir}/changelog > ${package_dir}/changelog.gz
                   DEPENDS ${package_dir}/changelog VERBATIM)
list(APPEND package_files ${package_dir}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(QUILLMERE_DESKTOP)
  # The window: its module, the menu entry, the icons and the AppStream description.
  install(TARGETS quillmere-desktop LIBRARY DESTINATION lib/quillmere)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/desktop/quillmere.desktop.in
                 ${package_dir}/${QUILLMERE_APP_ID}.desktop @ONLY)
  install(FILES ${package_dir}/${QUILLMERE_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/dev.quillmere.Quillmere.metainfo.xml.in
                 ${package_dir}/${QUILLMERE_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${package_dir}/${QUILLMERE_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  set(icon ${PROJECT_SOURCE_DIR}/icons/quillmere.svg)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${QUILLMERE_APP_ID}.svg)
  find_program(RSVG_CONVERT rsvg-convert)
  if(RSVG_CONVERT)
    foreach(size 16 22 24 32 48 64 128 256 512)
      set(png ${package_dir}/icons/${size}x${size}/${QUILLMERE_APP_ID}.png)
      add_custom_command(OUTPUT ${png}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}/icons/${size}x${size}
                         COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon}
                         DEPENDS ${icon} VERBATIM)
      list(APPEND package_files ${png})
      install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(STATUS "rsvg-convert is missing (librsvg2-bin): the icons in sizes are not made")
  endif()
endif()

add_custom_target(package_files DEPENDS ${package_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "The Quillmere developers")
set(CPACK_PACKAGE_CONTACT "Quillmere maintainers <maintainers@quillmere.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/quillmere/quillmere)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "see the e-mail your software sends
 Quillmere runs a local catch-all SMTP server (127.0.0.1:1025) that accepts
 every message and never relays anything. It stores each message in one SQLite
 file, files it into an inbox by recipient, checks its links, can score it with
 SpamAssassin's spamc, and shows it in a window, or serves the same page and an
 HTTP API headless for CI and containers.")
# Depends from dpkg-shlibdeps: exactly the libraries the executable and the window link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS spamc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs; their debug symbols go into quillmere-dbgsym (a .ddeb, as Debian's archive
# makes them), found by build id under /usr/lib/debug/.build-id/.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
