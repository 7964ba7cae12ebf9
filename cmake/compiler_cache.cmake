# A compiler cache, where one is installed, for every build of the project:
# a build again from a clean tree (a fresh clone, CI) compiles only what
# changed. Included before any target is made; a launcher already chosen
# (-DCMAKE_CXX_COMPILER_LAUNCHER=...) stays.
find_program(PTZCTL_CCACHE ccache)
if(PTZCTL_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PTZCTL_CCACHE})
endif()
