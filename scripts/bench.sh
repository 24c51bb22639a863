#!/usr/bin/env bash
# Builds the benchmarks in build-bench and runs them: the whole-codec benchmark
# (qo_bench, through the plug-in's exports) on the standard configurations,
# then the kernel benchmarks. Results: a table per run on stdout and JSON in
# build-bench/results/.
#
# Usage: scripts/bench.sh [--smoke] [--photo | --both] [--rounds N] [--photo-file JPEG]
#                         [--kernels-only | --codec-only] [qo_bench options...]
#   --smoke         short runs (CI): a few frames per configuration, kernels
#                   for a moment each
#   --photo         the configurations on a panning sequence cut from a
#                   photograph instead of the built-in picture (installs
#                   plasma-workspace-wallpapers and libjpeg-turbo-progs)
#   --both          each configuration on the built-in picture, then on the
#                   photograph sequence
#   --rounds N      the whole list of configurations N times over, so the
#                   contents and configurations see the same machine load; a
#                   table of medians over the rounds at the end
#   --photo-file J  the JPEG photograph (default: the Path wallpaper, 2560x1600)
#   --max-busy N    before each configuration, wait until fewer than N
#                   processors are busy (sampled over 2 s; for a shared machine)
#   extra options are passed to every qo_bench run (e.g. --input FILE)
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
codec=1
kernels=1
contents=(generated)
rounds=1
max_busy=0
photo_file=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --kernels-only) codec=0 ;;
    --codec-only) kernels=0 ;;
    --photo) contents=(photo) ;;
    --both) contents=(generated photo) ;;
    --rounds) rounds=${2-}; shift $(($# > 1)) ;;
    --photo-file) photo_file=${2-}; shift $(($# > 1)) ;;
    --max-busy) max_busy=${2-}; shift $(($# > 1)) ;;
    *) extra+=("$1") ;;
  esac
  shift
done
case "$rounds" in
  '' | *[!0-9]* | 0) echo "--rounds: expected a positive number" >&2; exit 2 ;;
esac
case "$max_busy" in
  '' | *[!0-9]*) echo "--max-busy: expected a number of processors" >&2; exit 2 ;;
esac

photo=0
[[ " ${contents[*]} " == *" photo "* ]] && photo=1
if [ "$photo" -eq 1 ]; then
  bash scripts/deps.sh libbenchmark-dev plasma-workspace-wallpapers libjpeg-turbo-progs
  if [ ! -f "$photo_file" ]; then
    echo "--photo-file: no such photograph: $photo_file" >&2
    exit 2
  fi
else
  bash scripts/deps.sh libbenchmark-dev
fi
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
  kernel_opts=(--benchmark_min_time=0.5 --benchmark_repetitions=3
    --benchmark_report_aggregates_only=true)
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

# The photograph sequence for a geometry and depth: as many frames as qo_bench
# cycles through, made once and kept in build-bench/photo/.
pictures=4
for ((i = 0; i < ${#extra[@]} - 1; ++i)); do
  [ "${extra[i]}" = --pictures ] && pictures=${extra[i + 1]}
done
photo_sequence() {  # width height 8|10 -> path on stdout
  local key=${photo_file#/usr/share/wallpapers/} out
  key=${key/\/contents\/images\//_}
  key=${key%.*}
  out="$build/photo/${key//\//_}_$1x$2_$3bit_$pictures.yuv"
  if [ ! -s "$out" ] || [ scripts/photo_sequence.py -nt "$out" ] ||
    [ "$photo_file" -nt "$out" ]; then
    mkdir -p "$build/photo"
    local ten_bit=()
    [ "$3" = 10 ] && ten_bit=(--10bit)
    python3 scripts/photo_sequence.py "$photo_file" "$out.tmp" --width "$1" --height "$2" \
      --frames "$pictures" "${ten_bit[@]}" >&2
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}

# Waits until fewer than $max_busy processors are busy. The load average would
# count this script's own last round, so the CPU counters are sampled instead.
wait_for_quiet() {
  local a b busy total
  while :; do
    read -ra a </proc/stat
    sleep 2
    read -ra b </proc/stat
    # user nice system idle iowait irq softirq steal
    busy=$(( b[1] + b[2] + b[3] + b[6] + b[7] + b[8] - (a[1] + a[2] + a[3] + a[6] + a[7] + a[8]) ))
    total=$(( busy + b[4] + b[5] - (a[4] + a[5]) ))
    busy=$(( total > 0 ? busy * $(nproc) * 10 / total : 0 ))
    echo "== $((busy / 10)).$((busy % 10)) processors busy"
    [ "$busy" -lt $((max_busy * 10)) ] && return
    sleep 10
  done
}

if [ "$codec" -eq 1 ]; then
  for ((round = 1; round <= rounds; ++round)); do
    suffix=
    [ "$rounds" -gt 1 ] && suffix=".r$round"
    for entry in "${configs[@]}"; do
      name=${entry%%|*}
      # shellcheck disable=SC2206  # options are words by design
      opts=(${entry#*|})
      [ "$max_busy" -gt 0 ] && wait_for_quiet
      for content in "${contents[@]}"; do
        input=()
        tag=$name
        if [ "$content" = photo ]; then
          width=1920 height=1080 depth=8
          for ((i = 0; i < ${#opts[@]}; ++i)); do
            case "${opts[i]}" in
              --width) width=${opts[i + 1]} ;;
              --height) height=${opts[i + 1]} ;;
              --10bit) depth=10 ;;
            esac
          done
          input=(--input "$(photo_sequence "$width" "$height" "$depth")")
          tag=${name}_photo
        fi
        [ "$rounds" -gt 1 ] && echo "== round $round of $rounds"
        echo "== qo_bench $tag"
        "$build/bench/qo_bench" "${run_opts[@]}" "${opts[@]}" "${input[@]}" "${extra[@]}" \
          --json "$results/$tag$suffix.json"
        echo
      done
    done
  done
  if [ "$rounds" -gt 1 ]; then
    echo "== medians over $rounds rounds (each round: the median of its timed runs)"
    python3 scripts/bench_medians.py "$results" "$rounds" "${contents[*]}" "${configs[@]%%|*}"
  fi
fi

if [ "$kernels" -eq 1 ]; then
  echo "== kernels"
  "$build/bench/qo_bench_kernels" "${kernel_opts[@]}" \
    --benchmark_out="$results/kernels.json" --benchmark_out_format=json
fi
echo "results in $results/"
