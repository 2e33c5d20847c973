# Shared by the scripts in this folder: packages, builds, stages. Source it; do not run it.

HELP_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HELP_NATIVE_BUILD="$HELP_ROOT/build/native"
HELP_WINDOWS_BUILD="$HELP_ROOT/build/windows"

# Everything the builds and the tests need, from Debian.
HELP_PACKAGES=(
  cmake ninja-build g++ zlib1g-dev libgtest-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  curl wget python3 iproute2 xvfb x11-utils chromium nodejs npm
)

# True when the package, or an installed package that provides it, is installed.
package_present() {
  local status
  status="$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)"
  [[ "$status" == installed ]] && return 0
  # Read whole before matching: grep -q would stop early, and pipefail would call that a failure.
  local provided
  provided="$(dpkg-query -W -f='${db:Status-Status} ${Provides}\n' 2>/dev/null || true)"
  grep -qE "^installed (.*, )?$1( |,|$)" <<<"$provided"
}

# Installs the packages that are missing; does nothing (and no apt-get) when all are present.
ensure_packages() {
  local missing=() package
  for package in "${HELP_PACKAGES[@]}"; do
    package_present "$package" || missing+=("$package")
  done
  if ((${#missing[@]} == 0)); then
    echo "All ${#HELP_PACKAGES[@]} packages present."
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

build_native() {
  cmake -S "$HELP_ROOT" -B "$HELP_NATIVE_BUILD" -G Ninja
  ninja -C "$HELP_NATIVE_BUILD"
}

build_windows() {
  cmake -S "$HELP_ROOT" -B "$HELP_WINDOWS_BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$HELP_ROOT/cmake/mingw-w64.cmake"
  ninja -C "$HELP_WINDOWS_BUILD"
}

# run_stage NAME COMMAND...: runs one stage under a banner and records how it went.
HELP_STAGE_RESULTS=()
HELP_FAILED_STAGES=0
run_stage() {
  local name="$1"
  shift
  echo
  echo "==== $name"
  local start=$SECONDS
  if "$@"; then
    HELP_STAGE_RESULTS+=("passed  $name ($((SECONDS - start)) s)")
  else
    HELP_STAGE_RESULTS+=("FAILED  $name ($((SECONDS - start)) s)")
    HELP_FAILED_STAGES=$((HELP_FAILED_STAGES + 1))
    return 1
  fi
}

print_stage_summary() {
  echo
  echo "==== Stages"
  printf '  %s\n' "${HELP_STAGE_RESULTS[@]}"
}
