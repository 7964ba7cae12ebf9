# Cross build for the device: 64-bit Arm Linux with glibc, using Debian's
# cross compiler and the arm64 development packages installed beside the
# native ones (dpkg --add-architecture arm64). The host's protoc and
# grpc_cpp_plugin generate the code.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The native pkg-config would hand out the x86-64 OpenSSL and RE2.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# Programs (protoc, the gRPC plugin) come from the host; libraries, headers
# and packages from the arm64 multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(PTZCTL_QEMU_AARCH64 qemu-aarch64-static)
if(PTZCTL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PTZCTL_QEMU_AARCH64})
endif()
