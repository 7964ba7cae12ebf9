# ptz_folder_includes(<target> <PUBLIC|INTERFACE>): the target shows its
# folder by its place in the tree ("sim/base/text.h",
# "protocol/driver_service.h"), and nothing beside it: its include
# directory, build/PRESET/include/TARGET/, holds a link to its own folder
# alone, so a part reaches only the headers of what it links.
function(ptz_folder_includes target scope)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
