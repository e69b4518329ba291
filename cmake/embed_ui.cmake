# cmake -DUI_DIR=... -DPLACEHOLDER_DIR=... -DOUT=... -P embed_ui.cmake
# Builds the page (when its npm packages are installed) and writes OUT, a C++ source that holds
# every file of the page's build with its media type, and the page's Content-Security-Policy.
cmake_minimum_required(VERSION 3.25)

set(dist "${PLACEHOLDER_DIR}")
if(EXISTS "${UI_DIR}/node_modules" AND EXISTS "${UI_DIR}/package.json")
  execute_process(COMMAND npm run --silent build WORKING_DIRECTORY "${UI_DIR}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the page did not build (npm run build in ${UI_DIR})")
  endif()
  set(dist "${UI_DIR}/dist")
else()
  message(STATUS "ui/node_modules is missing: embedding the placeholder page")
endif()

file(READ "${dist}/csp.txt" csp)
string(STRIP "${csp}" csp)
file(GLOB_RECURSE files RELATIVE "${dist}" "${dist}/*")
list(REMOVE_ITEM files csp.txt)
list(SORT files)

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_mjs "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_json "application/json")
set(types_map "application/json")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_ico "image/x-icon")
set(types_webp "image/webp")
set(types_woff2 "font/woff2")
set(types_txt "text/plain; charset=utf-8")

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${dist}/${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(DEFINED types_${ext})
    set(type "${types_${ext}}")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "alignas(16) const unsigned char file_${index}[] = {${bytes}0};\n")
  string(APPEND entries "        {\"/${file}\", \"${type}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(REPLACE "\\" "\\\\" csp "${csp}")
string(REPLACE "\"" "\\\"" csp "${csp}")
file(WRITE "${OUT}.tmp" "// Generated from the page's build by cmake/embed_ui.cmake. Do not edit.
#include \"app/page_assets.hpp\"

namespace quillmere::app {
namespace {
${arrays}} // namespace

const PageFiles& embedded_page() {
    static const PageFiles page{{
${entries}    }, \"${csp}\"};
    return page;
}

} // namespace quillmere::app
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
