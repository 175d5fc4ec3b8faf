#!/usr/bin/env bash
# Makes the arm64 libraries and headers the aarch64 cross build links against,
# in a folder outside the checkout, and prints that folder.
#   scripts/aarch64-sysroot.sh       the folder, made when missing or when the
#                                    package list below changed
# Installing the arm64 -dev packages through multiarch would upgrade native
# packages (both architectures must be at one version, and the archive may
# hold newer point releases than the machine); so they are only downloaded
# and unpacked here, and no native package changes.
set -euo pipefail

# What the library, its tests and its tools link on arm64, with the runtime
# packages of each: the cross compiler brings libc, libm, libstdc++, libgomp.
PACKAGES=(
  libssl-dev libssl3
  zlib1g-dev zlib1g
  libjsoncpp-dev libjsoncpp25
  libopus-dev libopus0
  libogg-dev libogg0
  libspeexdsp-dev libspeexdsp1
  uuid-dev libuuid1
  libkissfft-dev libkissfft-float131
  libopusfile-dev libopusfile0
  libfftw3-dev libfftw3-double3 libfftw3-single3
)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/redezur
root=$cache/aarch64-sysroot
stamp=$root/.packages
wanted=$(printf '%s\n' "${PACKAGES[@]}")

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "$root"
  exit 0
fi

if [ "$(id -u)" -ne 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "aarch64-sysroot: the arm64 architecture is not known to dpkg and not root" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  # Only lets apt read the arm64 package lists: nothing of arm64 is installed.
  dpkg --add-architecture arm64
  apt-get update -qq
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/sysroot.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs" "$work/root"
# apt's download user must be able to write there.
chmod 755 "$work" "$work/debs"
download() {
  (cd "$work/debs" && apt-get download -qq "${PACKAGES[@]/%/:arm64}" >/dev/null 2>&1)
}
# The lists may be older than the archive, whose old point releases are gone.
download || { apt-get update -qq && download; }
for deb in "$work"/debs/*.deb; do
  dpkg -x "$deb" "$work/root"
done

# One /usr, as a merged-/usr system has it, with links that stay inside the
# folder; static archives, manuals and documents are never used.
r=$work/root
if [ -d "$r/lib" ]; then
  cp -a "$r/lib/." "$r/usr/lib/"
  rm -rf "$r/lib"
fi
ln -s usr/lib "$r/lib"
find "$r" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case "$target" in /lib/*) target=/usr$target ;; esac
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$r$target")" "$link"
done
find "$r" -name '*.a' -delete
rm -rf "$r/usr/share/doc" "$r/usr/share/man"
printf '%s\n' "$wanted" >"$r/.packages"

rm -rf "$root"
mv "$r" "$root"
echo "$root"
