#!/usr/bin/env bash
# build_packages.sh BUILD_DIR OUT_DIR VERSION
# Packages the build twice, without compiling again: current.deb at VERSION,
# and next.deb, the same files at a higher version, to upgrade to.
set -euo pipefail
build=$1 out=$2 version=$3

rm -rf "$out"
mkdir -p "$out"
pack() {  # pack DIR VERSION NAME
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/$1" -D CPACK_PACKAGE_VERSION="$2" >"$out/$1.log" 2>&1 ||
    { cat "$out/$1.log"; exit 1; }
  local debs=("$out/$1"/vantrel_"$2"_*.deb)
  [ -f "${debs[0]}" ] || { echo "cpack made no package for $2"; cat "$out/$1.log"; exit 1; }
  mv "${debs[0]}" "$out/$3"
  rm -rf "${out:?}/$1"
}
pack current "$version" current.deb
pack next "$version.1" next.deb
dpkg-deb --field "$out/current.deb" Package Version
dpkg-deb --field "$out/next.deb" Version
