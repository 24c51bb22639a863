#!/usr/bin/env bash
# Fails when the committed cid_tables.h or cid_tables.cpp differs from what
# tools/gen_cid_tables.py writes from tools/data/cid_tables.json.
# Usage: scripts/check_generated.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash scripts/deps.sh python3
python3 tools/gen_cid_tables.py "$out"
status=0
for f in cid_tables.h cid_tables.cpp; do
  committed=plugin/Qo/dnxhd_low_latency/src/$f
  if ! cmp -s "$out/$f" "$committed"; then
    echo "$committed differs from the generator's output:" >&2
    diff -u "$committed" "$out/$f" | head -n 40 >&2 || true
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "regenerate with: python3 tools/gen_cid_tables.py" >&2
  exit 1
fi
echo "cid_tables.h and cid_tables.cpp match tools/data/cid_tables.json"
