#!/usr/bin/env bash
# Builds the plug-in and runs a round trip through its exports: a 1080p test
# sequence encoded into row packets and decoded back, with the plug-in's encode
# and decode times and the host's PSNR check timed apart. Extra arguments go to
# the round-trip program (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DQO_WERROR=ON >/dev/null
cmake --build build --target qo_roundtrip QoCodecPlugin >/dev/null
exec build/tools/qo_roundtrip --plugin build/plugin/QoCodecPlugin/libQoCodecPlugin.so "$@"
