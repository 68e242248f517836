#!/usr/bin/env bash
# Makes a release folder, dist/Tolmar64-VERSION/, from a clean build of the
# committed tree:
#
#   scripts/package.sh [--allow-dirty]
#
#   Tolmar64.dll         the shipped DLL (no symbols)
#   Tolmar64.pdb         its PDB, named in the DLL's CodeView record
#   Tolmar64.dll.debug   its DWARF symbols, named in its .gnu_debuglink
#   tools/               the programs for the suite's developers
#   RELEASE.txt          version (the DLL's version resource), commit, compiler, build date
#   SHA256SUMS           of every other file ("sha256sum -c SHA256SUMS" in the folder)
#
# A tree with uncommitted changes or untracked files is refused unless
# --allow-dirty is given (the commit is then marked "-dirty"). The build goes
# into $BUILD_DIR (default build-release), made afresh; gcc builds the
# shipped DLL, so COMPILER must be gcc.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
allow_dirty=0
while [ $# -gt 0 ]; do
  case "$1" in
    --allow-dirty) allow_dirty=1; shift ;;
    -h|--help) sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "${COMPILER:-gcc}" = gcc ] || { echo "package: the release is built with gcc, not COMPILER=$COMPILER" >&2; exit 2; }

cd "$root"
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
  if [ $allow_dirty = 0 ]; then
    echo "package: the tree has uncommitted changes (git status); commit them or pass --allow-dirty" >&2
    exit 1
  fi
  commit="$commit-dirty"
fi

export BUILD_DIR=${BUILD_DIR:-build-release}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
rm -rf "$BUILD_DIR"
tools=$(sed -n 's/^add_executable(\(tolmar-[a-z0-9-]*\) .*/\1/p' tools/*/CMakeLists.txt | sort)
# shellcheck disable=SC2086
"$root/scripts/build.sh" Tolmar64 $tools

ship="$BUILD_DIR/ship"
# The version resource's fixed part: signature 0xFEEF04BD, the structure's
# version, then the file version's high and low double words.
version=$(python3 - "$ship/Tolmar64.dll" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(struct.pack('<I', 0xFEEF04BD))
if at < 0:
    sys.exit('package: no version resource in ' + sys.argv[1])
ms, ls = struct.unpack_from('<II', data, at + 8)
print('%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
PY
)
out="$root/dist/Tolmar64-$version"
rm -rf "$out"
mkdir -p "$out/tools"
cp "$ship/Tolmar64.dll" "$ship/Tolmar64.pdb" "$ship/Tolmar64.dll.debug" "$out/"
objcopy=x86_64-w64-mingw32-objcopy
for t in $tools; do "$objcopy" --strip-all "$BUILD_DIR/bin/$t.exe" "$out/tools/$t.exe"; done
cat >"$out/RELEASE.txt" <<TXT
Tolmar64.dll $version
commit:   $commit
compiler: $(x86_64-w64-mingw32-g++-posix --version | head -n 1)
linker:   $(x86_64-w64-mingw32-ld --version | head -n 1)
built:    $(date -u +%Y-%m-%dT%H:%M:%SZ)
TXT
(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
(cd "$out" && sha256sum --quiet -c SHA256SUMS)
echo "package: $out"
cat "$out/RELEASE.txt"
