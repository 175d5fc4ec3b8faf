#!/bin/sh
# Installs the built library under a fresh prefix, as a host would get it,
# and checks what a consumer sees there: pkg-config names the install's own
# directories, a program that derives from OrvToken and copies a ConvEvent
# compiles, links and runs against it, and the library carries no path of
# the tree it was built in.
set -eu
build="$1"
source="$2"
cxx="$3"
lib="$4"
# Compiler flags of the build the consumer needs too (a cross build's), and
# the command that runs the consumer in front of it (an emulator: its words
# separated by ";"), both possibly empty.
flags="${6:-}"
runner=$(printf '%s' "${7:-}" | tr ';' ' ')
# A sanitized library needs its runtime in the consumer too.
case "${5:-}" in
  address) sanitize="-fsanitize=address,undefined" ;;
  thread) sanitize="-fsanitize=thread" ;;
  *) sanitize="" ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name redezur.pc | head -n 1)
[ -n "$pc" ] || { echo "no redezur.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags=$(pkg-config --cflags redezur)
libs=$(pkg-config --libs redezur)
incdir=$(realpath "$(printf '%s\n' "$cflags" | sed -n 's/^-I\([^ ]*\).*/\1/p')")
libdir=$(realpath "$(printf '%s\n' "$libs" | sed -n 's/^-L\([^ ]*\).*/\1/p')")
if [ "$incdir" != "$(realpath "$prefix/include")" ]; then
  echo "pkg-config include directory $incdir is not the install's ($prefix/include)" >&2
  exit 1
fi
if [ ! -e "$libdir/libredezur.so" ] || [ "$(dirname "$(realpath "$pc")")" != "$libdir/pkgconfig" ]; then
  echo "pkg-config library directory $libdir is not the install's" >&2
  exit 1
fi

# shellcheck disable=SC2086
"$cxx" -std=c++17 $sanitize $flags -o "$work/consumer" "$source/tests/shared_library/consumer.cc" \
  $cflags $libs -Wl,-rpath,"$libdir" -lpthread
# shellcheck disable=SC2086
$runner "$work/consumer" 2>"$work/consumer.err" || { cat "$work/consumer.err" >&2; exit 1; }

# The sanitizers' own records name each compiled file whole; only the
# library a host gets is held to this.
if [ -z "$sanitize" ]; then
  for dir in "$source" "$build"; do
    if strings -a "$lib" | grep -F -q "$(realpath "$dir")/"; then
      echo "absolute build paths in $lib:" >&2
      strings -a "$lib" | grep -F "$(realpath "$dir")/" | head -n 5 >&2
      exit 1
    fi
  done
fi
echo "installed under a fresh prefix: pkg-config, a deriving and copying consumer, no build paths"
