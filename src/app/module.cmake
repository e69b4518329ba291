quillmere_module(app PUBLIC_DEPS quillmere_db quillmere_smtp quillmere_email quillmere_checker
                 quillmere_spam quillmere_commands quillmere_asio)

# The page's files, embedded. Rebuilt when the page's sources change.
file(GLOB_RECURSE quillmere_ui_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/public/*
     ${PROJECT_SOURCE_DIR}/src/app/placeholder/*)
foreach(file index.html package.json package-lock.json vite.config.ts tsconfig.json)
  if(EXISTS ${PROJECT_SOURCE_DIR}/ui/${file})
    list(APPEND quillmere_ui_sources ${PROJECT_SOURCE_DIR}/ui/${file})
  endif()
endforeach()
set(quillmere_page_cpp ${PROJECT_BINARY_DIR}/generated/app/page_assets.cpp)
add_custom_command(
  OUTPUT ${quillmere_page_cpp}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${PROJECT_SOURCE_DIR}/ui
          -DPLACEHOLDER_DIR=${PROJECT_SOURCE_DIR}/src/app/placeholder -DOUT=${quillmere_page_cpp}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  DEPENDS ${quillmere_ui_sources} ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  COMMENT "Embedding the page"
  VERBATIM)
target_sources(quillmere_app PRIVATE ${quillmere_page_cpp})
