# Sourced by scripts/test.sh and scripts/run-demo.sh: installs what is
# missing, points the compiler cache outside the checkout and gives
# redezur_configure <dir> [cmake args], the one configure step they share.
# The plain build takes the top-level CMake defaults, which are what CI
# builds, so the README's install recipe builds the same way.

bash scripts/install-deps.sh

# The compiler cache lives outside the checkout, so a fresh clone on a
# machine that built before starts warm; paths are hashed relative to the
# checkout so another clone's objects count too.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
mkdir -p "$CCACHE_DIR"

jobs=${JOBS:-$(nproc)}

redezur_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
