# cmake -DOUT=file.cpp -DFILES="a.html;b.css;..." -P embed_page.cmake
# Writes the files into one C++ source, as the table of ptz-sim's page
# (sim/control/page_assets.h): path, content type, bytes. Run at build time.
set(delimiter "ptzsim_page")
set(body "")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  get_filename_component(extension "${file}" LAST_EXT)
  file(READ "${file}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string delimiter )${delimiter}\"")
  endif()
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type for ${file}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  string(APPEND body "    {\"${path}\", \"${type}\", R\"${delimiter}(${content})${delimiter}\"},\n")
endforeach()
file(WRITE "${OUT}.new" "// Generated from sim/control/page/ at build time; not to be edited.
#include \"sim/control/page_assets.h\"

namespace ptz_sim {

const PageAsset kPageAssets[] = {
${body}};
const std::size_t kPageAssetCount = sizeof kPageAssets / sizeof kPageAssets[0];

}  // namespace ptz_sim
")
# Rewritten only when it changes, so that nothing is rebuilt for nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
