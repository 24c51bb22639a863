#!/usr/bin/env bash
# Formats the C and C++ sources with clang-format 14 and the root .clang-format.
# Usage: scripts/format.sh           format every source in place
#        scripts/format.sh --check   list the sources that are not formatted; exit 1 if any
# Covers *.h, *.cpp and *.c under support/, plugin/, tests/, bench/ and tools/,
# tracked or new, except the generated cid_tables.h and cid_tables.cpp
# (scripts/check_generated.sh holds those to the generator's output).
# CLANG_FORMAT names another binary of version 14 (e.g. clang-format-14).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if [ -z "${CLANG_FORMAT:-}" ]; then
  bash scripts/deps.sh clang-format
fi
version=$("$clang_format" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "formatting is pinned to clang-format 14; $clang_format is: $version" >&2
  exit 1
fi

if ! git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  echo "scripts/format.sh lists the sources with git: run it in a checkout" >&2
  exit 1
fi
mapfile -t files < <(
  git ls-files --cached --others --exclude-standard -- support plugin tests bench tools |
    grep -E '\.(h|cpp|c)$' |
    grep -vE '^plugin/Qo/dnxhd_low_latency/src/cid_tables\.(h|cpp)$' |
    while read -r f; do [ -f "$f" ] && echo "$f"; done)

if [ ${#files[@]} -eq 0 ]; then
  echo "no sources found" >&2
  exit 1
fi

if [ "$check" -eq 0 ]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  "$clang_format" --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "${#files[@]} sources formatted"
