#!/usr/bin/env bash
# Builds the plug-in twice, from two copies of this tree in different folders,
# and checks that the libraries are byte for byte the same: the Linux .so (the
# default build, debug information included) and, when MinGW-w64 is there, the
# released Windows DLL and its debug file.
# Usage: scripts/reproducible.sh [--no-windows]
# QO_BUILD_JOBS sets each build's parallelism (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
windows=1
[ "${1:-}" = "--no-windows" ] && windows=0
command -v x86_64-w64-mingw32-g++-posix >/dev/null || windows=0
jobs=${QO_BUILD_JOBS:-6}

work=$(mktemp -d /tmp/qo-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The folders differ in name and depth.
copies=("$work/a" "$work/second-checkout/of/the/tree")
for dir in "${copies[@]}"; do
  mkdir -p "$dir"
  # The files of this tree as they are now, committed or not (build folders
  # and other ignored files stay behind).
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | xargs -0 cp --parents -t "$dir"
done

fail=0
compare() {
  local name=$1
  if cmp -s "${copies[0]}/$name" "${copies[1]}/$name"; then
    echo "identical: $name ($(stat -c %s "${copies[0]}/$name") bytes)"
  else
    echo "FAIL: $name differs between the two builds"
    cmp "${copies[0]}/$name" "${copies[1]}/$name" | head -3 || true
    fail=1
  fi
}

for dir in "${copies[@]}"; do
  (cd "$dir" && cmake -S . -B build -G Ninja -DQO_WERROR=ON -DQO_BUILD_TESTS=OFF >/dev/null &&
     cmake --build build -j "$jobs" --target QoCodecPlugin >/dev/null)
done
compare build/plugin/QoCodecPlugin/libQoCodecPlugin.so

if [ "$windows" -eq 1 ]; then
  for dir in "${copies[@]}"; do
    (cd "$dir" && cmake -S . -B build-win -G Ninja -DQO_WERROR=ON -DQO_BUILD_TESTS=OFF \
       -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
       -DCMAKE_TOOLCHAIN_FILE="$dir/cmake/toolchain-mingw-w64-x86_64.cmake" >/dev/null &&
       cmake --build build-win -j "$jobs" --target QoCodecPlugin >/dev/null)
  done
  compare build-win/plugin/QoCodecPlugin/QoCodecPlugin.dll
  compare build-win/plugin/QoCodecPlugin/QoCodecPlugin.dll.debug
fi
exit "$fail"
