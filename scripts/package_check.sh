#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine with dpkg, runs the installed
# programs on the bundled sample and a test stream, checks that the manual pages are found and
# render without warnings, then removes the package and checks that nothing of it is left.
# Needs root (dpkg -i).   scripts/package_check.sh [build folder, default build-package]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A packager's machine may lack GoogleTest: the programs build without it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMUX_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE >/dev/null
cmake --build "$build" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/chunkmux_*.deb)
echo "package: $deb"
dpkg-deb --contents "$deb" | awk '{print "  " $6}'

# fails MESSAGE: ends the check with MESSAGE.
fails() {
  echo "package_check: $1" >&2
  exit 1
}

dpkg -i "$deb" >/dev/null
for program in chunkmux packetmux; do
  [ "$(command -v $program)" = "/usr/bin/$program" ] || fails "$program is not in /usr/bin"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 "$program" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fails "man $program warns: $warnings"
  man -w "$program" | grep -q "/usr/share/man/man1/$program.1.gz" ||
    fails "no gzipped manual page for $program"
done
/usr/bin/chunkmux -y "$src/tests/media/sample.ty" "$work/sample.mpg" 2>"$work/chunkmux.err" ||
  fails "installed chunkmux failed: $(tail -3 "$work/chunkmux.err")"
/usr/bin/packetmux -y "$src/tests/media/sd_ac3.ts" "$work/sd.mpg" 2>"$work/packetmux.err" ||
  fails "installed packetmux failed: $(tail -3 "$work/packetmux.err")"
"$build/frontend/chunkmux" -y "$src/tests/media/sample.ty" "$work/built.mpg" 2>/dev/null
cmp -s "$work/sample.mpg" "$work/built.mpg" || fails "installed chunkmux writes other bytes"
[ -s "$work/sd.mpg" ] || fails "installed packetmux wrote nothing"
echo "installed programs converted the sample ($(stat -c %s "$work/sample.mpg") bytes)"

dpkg -r chunkmux >/dev/null
for file in /usr/bin/chunkmux /usr/bin/packetmux /usr/share/man/man1/chunkmux.1.gz \
    /usr/share/man/man1/packetmux.1.gz; do
  [ ! -e "$file" ] || fails "$file is still there after dpkg -r"
done
dpkg -s chunkmux >/dev/null 2>&1 && fails "dpkg still lists chunkmux as installed"
echo "package_check: installs, runs and removes cleanly"
