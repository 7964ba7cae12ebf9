# Shared by the scripts in this folder: run from the repository root, and
# install missing Debian packages on the way.

cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1

# Packages to build ptzctl and ptz-sim and run the test suite.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgrpc++-dev libprotobuf-dev
  protobuf-compiler protobuf-compiler-grpc libgtest-dev libgmock-dev)
# The Debian package and its man page, as the tests check them; the
# misbehaving HTTP/2 peer; memcheck.
TEST_TOOLS=(dpkg-dev file man-db python3 python3-h2 valgrind)
# The aarch64 cross build and the emulator that runs its tests.
CROSS_PACKAGES=(g++-aarch64-linux-gnu libgrpc++-dev:arm64 libprotobuf-dev:arm64
  libgtest-dev:arm64 qemu-user-static)

_apt_updated=0

# missing_packages PKG... prints those not installed.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$pkg"
  done
}

# ensure_packages PKG... installs what is missing; fails loudly when it cannot.
ensure_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "missing packages (install them as root): $missing" >&2
      return 1
    }
    sudo=(sudo)
  fi
  echo "installing: $missing" >&2
  if [ "$_apt_updated" -eq 0 ]; then
    "${sudo[@]}" apt-get update -qq || return 1
    _apt_updated=1
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends $missing >&2
}

# ensure_cross_packages: adds the arm64 architecture and installs the cross
# toolchain; returns 1, saying why, when that cannot be done here.
ensure_cross_packages() {
  [ -z "$(missing_packages "${CROSS_PACKAGES[@]}")" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture arm64 || return 1
    _apt_updated=0
  fi
  ensure_packages "${CROSS_PACKAGES[@]}"
}
