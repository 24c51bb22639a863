#!/usr/bin/env bash
# Builds the benchmarks in build-bench and runs them: the whole-codec benchmark
# (qo_bench, through the plug-in's exports) on the standard configurations,
# then the kernel benchmarks. Results: a table per run on stdout and JSON in
# build-bench/results/.
#
# Usage: scripts/bench.sh [--smoke] [--kernels-only | --codec-only] [qo_bench options...]
#   --smoke         short runs (CI): a few frames per configuration, kernels
#                   for a moment each
#   extra options are passed to every qo_bench run (e.g. --input FILE)
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
codec=1
kernels=1
extra=()
for arg in "$@"; do
  case "$arg" in
    --smoke) smoke=1 ;;
    --kernels-only) codec=0 ;;
    --codec-only) kernels=0 ;;
    *) extra+=("$arg") ;;
  esac
done

bash scripts/deps.sh libbenchmark-dev
build=build-bench
cmake -S . -B "$build" -G Ninja -DQO_WERROR=ON -DQO_BUILD_BENCH=ON -DQO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target QoCodecPlugin qo_bench qo_bench_kernels >/dev/null
results="$build/results"
mkdir -p "$results"

if [ "$smoke" -eq 1 ]; then
  run_opts=(--smoke)
  kernel_opts=(--benchmark_min_time=0.002)
else
  run_opts=()
  kernel_opts=(--benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
fi

# name | qo_bench options. 2160p gets four times the 1080 budget (the same
# bits per pixel).
configs=(
  "p1080_8bit|"
  "p1080_10bit|--10bit"
  "i1080_8bit|--interlaced"
  "i1080_10bit|--interlaced --10bit"
  "p2160_8bit|--width 3840 --height 2160 --bitrate 580000"
  "p1080_8bit_scalar|--scalar"
)

if [ "$codec" -eq 1 ]; then
  for entry in "${configs[@]}"; do
    name=${entry%%|*}
    # shellcheck disable=SC2206  # options are words by design
    opts=(${entry#*|})
    echo "== qo_bench $name"
    "$build/bench/qo_bench" "${run_opts[@]}" "${opts[@]}" "${extra[@]}" --json "$results/$name.json"
    echo
  done
fi

if [ "$kernels" -eq 1 ]; then
  echo "== kernels"
  "$build/bench/qo_bench_kernels" "${kernel_opts[@]}" \
    --benchmark_out="$results/kernels.json" --benchmark_out_format=json
fi
echo "results in $results/"
