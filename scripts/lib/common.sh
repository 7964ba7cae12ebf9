# Shared by the scripts in this folder: run from the repository root, and
# install missing Debian packages on the way.

cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1

# Packages to build ptzctl and ptz-sim and run the test suite; clang checks
# what ptz-sim's locks guard; netbase makes /etc/hosts where a minimal
# system has none, through which ptzctl finds localhost.
# What ptzctl and ptz-sim alone need to build and run (the demo's).
PROGRAM_PACKAGES=(cmake ninja-build g++ pkg-config libgrpc++-dev
  libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libmicrohttpd-dev libcpp-httplib-dev netbase)
# And the test suite: GoogleTest, Clang for its lock analysis, and a
# compiler cache, so that the suite again compiles only what changed.
BUILD_PACKAGES=("${PROGRAM_PACKAGES[@]}" libgtest-dev libgmock-dev clang
  ccache)
# The Debian package, its man page and lintian, as the tests check them; the
# misbehaving and hostile HTTP/2 peers, and h2load as a standard one; curl
# and jq for the CI scenario; a browser for the live view; memcheck; the
# test runners of the CI recipes; a JSON Schema validator for the unit
# profiles' schema.
TEST_TOOLS=(dpkg-dev file man-db lintian python3 python3-h2 nghttp2-client
  curl jq chromium chromium-driver python3-selenium valgrind
  python3-pytest python3-pytest-xdist bats parallel python3-jsonschema)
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

# as_root COMMAND...: runs it as root, through sudo when we are not root.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "needs root: $*" >&2
    return 1
  fi
}

# ensure_packages PKG... installs what is missing; fails loudly when it cannot.
ensure_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "installing: $missing" >&2
  if [ "$_apt_updated" -eq 0 ]; then
    as_root apt-get update -qq || return 1
    _apt_updated=1
  fi
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends $missing >&2
}

# ensure_cross_packages: adds the arm64 architecture and installs the cross
# toolchain; returns 1, saying why, when that cannot be done here.
ensure_cross_packages() {
  [ -z "$(missing_packages "${CROSS_PACKAGES[@]}")" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64 || return 1
    _apt_updated=0
  fi
  ensure_packages "${CROSS_PACKAGES[@]}"
}

# start_sim BINARY LOG ERR [ARGS...]: starts ptz-sim in the background with
# stdout to LOG and stderr to ERR, sets sim_pid, and waits (10 s at most)
# until it listens; fails, showing its stderr, when it does not.
start_sim() {
  local binary=$1 log=$2 err=$3
  shift 3
  "$binary" "$@" >"$log" 2>"$err" &
  sim_pid=$!
  local _
  for _ in $(seq 100); do
    grep -q "listening on" "$err" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "ptz-sim did not start listening:" >&2
  cat "$err" >&2
  return 1
}

# stop_sim: stops the ptz-sim that start_sim started, if it still runs.
stop_sim() {
  if [ -n "${sim_pid:-}" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid"
    wait "$sim_pid" || true
  fi
}
