# ptzctl_find_static_grpc(<out>): sets <out> to the link items of a fully
# static gRPC link (the plaintext-only gRPC library, Protocol Buffers, and
# the libraries their pkg-config data leaves out), or to nothing, with one
# message naming what is missing, when that link cannot be made here.
#
# gRPC's CMake targets name its shared libraries, so the static archives come
# from pkg-config; but pkg-config finds the .pc files, not the archives, and
# a missing archive would otherwise only show as an error at the link.
function(ptzctl_find_static_grpc out)
  set(${out} "" PARENT_SCOPE)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    message(STATUS "ptzctl links dynamically: pkg-config is missing")
    return()
  endif()
  pkg_check_modules(PTZCTL_GRPC_PC QUIET grpc++_unsecure protobuf)
  if(NOT PTZCTL_GRPC_PC_FOUND)
    message(STATUS
      "ptzctl links dynamically: no pkg-config data for grpc++_unsecure and protobuf")
    return()
  endif()
  set(items ${PTZCTL_GRPC_PC_STATIC_LDFLAGS} -lcares -lre2 -lupb -laddress_sorting)
  foreach(item IN LISTS items)
    if(NOT item MATCHES "^-l(.+)$")
      continue()
    endif()
    set(archive lib${CMAKE_MATCH_1}.a)
    # The C and C++ runtimes' own libraries come with the compiler.
    if(NOT archive MATCHES "^lib(atomic|rt|m|dl|pthread)\\.a$")
      unset(found)  # find_library() skips the search while it is set
      find_library(found NAMES ${archive} NO_CACHE)
      if(NOT found)
        message(STATUS "ptzctl links dynamically: ${archive} is missing")
        return()
      endif()
    endif()
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()
