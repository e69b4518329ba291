quillmere_module(app PUBLIC_DEPS quillmere_db quillmere_smtp quillmere_email quillmere_checker
                 quillmere_spam quillmere_commands quillmere_search quillmere_asio
                 PRIVATE_DEPS PkgConfig::CURL)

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

# The API's OpenAPI document, embedded; configuring again when it changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/openapi.json
             ${PROJECT_SOURCE_DIR}/src/app/openapi_document.cpp.in)
file(READ ${PROJECT_SOURCE_DIR}/docs/openapi.json QUILLMERE_OPENAPI)
# Put in by concatenation, not configure_file's @VAR@ replacement, which addresses could trip.
file(READ ${PROJECT_SOURCE_DIR}/src/app/openapi_document.cpp.in quillmere_openapi_template)
string(FIND "${quillmere_openapi_template}" "@QUILLMERE_OPENAPI@" quillmere_openapi_at)
string(SUBSTRING "${quillmere_openapi_template}" 0 ${quillmere_openapi_at} quillmere_openapi_head)
math(EXPR quillmere_openapi_rest "${quillmere_openapi_at} + 19")
string(SUBSTRING "${quillmere_openapi_template}" ${quillmere_openapi_rest} -1 quillmere_openapi_tail)
file(WRITE ${PROJECT_BINARY_DIR}/generated/app/openapi_document.cpp.new
     "${quillmere_openapi_head}${QUILLMERE_OPENAPI}${quillmere_openapi_tail}")
configure_file(${PROJECT_BINARY_DIR}/generated/app/openapi_document.cpp.new
               ${PROJECT_BINARY_DIR}/generated/app/openapi_document.cpp COPYONLY)
target_sources(quillmere_app PRIVATE ${PROJECT_BINARY_DIR}/generated/app/openapi_document.cpp)
