#!/usr/bin/env bash
# Cross-builds the plug-in as a 64-bit Windows DLL with MinGW-w64 (Release:
# optimised, stripped, its debug information in QoCodecPlugin.dll.debug beside
# it), checks its export and import tables, and runs every test program under
# wine against it.
# Usage: scripts/windows.sh [build-dir]   (default: build-win)
# QO_BUILD_JOBS sets the build's parallelism (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
t0=$(date +%s)
stamp() { echo "== $1 ($(( $(date +%s) - t0 )) s)"; }

stamp "dependencies"
bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

stamp "configure $build"
cmake -S . -B "$build" -G Ninja -DQO_WERROR=ON --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-w64-x86_64.cmake" >/dev/null
build=$(cd "$build" && pwd)

# The DLL and the test programs only: the tools are Linux hosts (dlopen).
tests=()
for src in tests/*_test.cpp; do
  [ -e "$src" ] && tests+=("$(basename "$src" .cpp)")
done
stamp "build QoCodecPlugin.dll and ${#tests[@]} test programs"
cmake --build "$build" -j "${QO_BUILD_JOBS:-6}" --target QoCodecPlugin "${tests[@]}"

dll=$build/plugin/QoCodecPlugin/QoCodecPlugin.dll
stamp "check $dll"
objdump=x86_64-w64-mingw32-objdump
info=$("$objdump" -p "$dll")
fail=0

# Exports: exactly SetLogging, VideoDecodeAlloc, VideoEncodeAlloc as ordinals
# 1, 2, 3, by their plain names.
base=$(awk '/^Ordinal Base/ { print $3 }' <<<"$info")
count=$(awk '/^\tExport Address Table[ \t]/ { print $4; exit }' <<<"$info")
count=$(( 16#${count:-0} ))
exports=$(awk -v base="${base:-0}" '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^$/ { on = 0 }
  on { gsub(/[][]/, " "); print base + $1, $2 }' <<<"$info")
expected=$'1 SetLogging\n2 VideoDecodeAlloc\n3 VideoEncodeAlloc'
if [ "$exports" = "$expected" ] && [ "$count" = 3 ]; then
  echo "exports ok: $(tr '\n' ' ' <<<"$exports")"
else
  echo "FAIL: exports (ordinal name), expected:"; echo "$expected"
  echo "found ($count in the address table):"; echo "$exports"
  fail=1
fi

# Imports: Windows system DLLs only; the C++ and GCC runtimes and
# winpthreads are linked in.
imports=$(awk '/^\tDLL Name:/ { print $3 }' <<<"$info")
system_dll='^(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|advapi32|user32|bcrypt|ws2_32|shell32|ole32|api-ms-win-[a-z0-9-]+)\.dll$'
bad=$(grep -viE "$system_dll" <<<"$imports" || true)
if [ -z "$bad" ] && [ -n "$imports" ]; then
  echo "imports ok: $(tr '\n' ' ' <<<"$imports")"
else
  echo "FAIL: imports beyond Windows system DLLs: ${bad:-<no imports found>}"
  fail=1
fi
# Released stripped: no debug sections, a debug link to the file beside it,
# which holds the debug information.
sections=$("$objdump" -h "$dll" | awk '$2 ~ /^\./ { print $2 }')
if grep -q '^\.debug_' <<<"$sections" || ! grep -qx '\.gnu_debuglink' <<<"$sections"; then
  echo "FAIL: $dll is not stripped with a debug link (sections: $(tr '\n' ' ' <<<"$sections"))"
  fail=1
elif ! "$objdump" -h "$dll.debug" | grep -q ' \.debug_info '; then
  echo "FAIL: no debug information in $dll.debug"
  fail=1
else
  echo "stripped ok: $(stat -c %s "$dll") bytes, debug information in $(basename "$dll.debug") ($(stat -c %s "$dll.debug") bytes)"
fi
[ "$fail" -eq 0 ] || exit 1

stamp "wine prefix"
prefix=$(sed -n 's/^QO_WINEPREFIX:PATH=//p' "$build/CMakeCache.txt")
export WINEPREFIX=${prefix:-$build/wineprefix} WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # A fresh prefix, without the .NET and HTML engines (no console program
  # needs them, and their installers would ask for a download).
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >"$build/wineboot.log" 2>&1
fi
# No crash debugger: wine's own reports a crashed program as exit code 0. With
# none, the program ends with its exception code (0xC0000005 gives 5).
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /d '' /f >/dev/null
stamp "tests under wine"
# Each program also writes its test cases' results, for the summary below.
results=$build/gtest-results
rm -rf "$results"
export GTEST_OUTPUT="xml:Z:$results/"
status=0
ctest --test-dir "$build" --output-on-failure --no-label-summary --no-tests=error -j 4 --timeout 600 || status=$?
files=("$results"/*.xml)
[ -e "${files[0]}" ] || files=()
awk -v programs="${#tests[@]}" -v files="${#files[@]}" '
  /<testcase / {
    open_case = $0 !~ /\/>[ \t]*$/
    if ($0 ~ /status="notrun"/) disabled++
    else if ($0 ~ /result="skipped"/) skipped++
    else run++
  }
  /<failure / && open_case { failed++; open_case = 0 }
  /<\/testcase>/ { open_case = 0 }
  END {
    printf "test cases: %d passed, %d failed, %d skipped, %d disabled", run - failed, failed, skipped, disabled
    printf " (%d of %d programs reported)\n", files, programs
  }' ${files[@]+"${files[@]}"} </dev/null
# The wine server of the prefix stops a few seconds after its last program.
wineserver --wait
stamp "done"
exit "$status"
