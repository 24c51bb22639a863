#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer, coverage on every library), writes their seed corpora from the
# encoder's own rows and the profiles' code tables, and runs each harness for
# the given time. Fails when any harness finds a crash, a leak, a timeout or
# a failed check; the input is left in <build>/fuzz-artifacts/<harness>/.
#
# Usage: scripts/fuzz.sh [seconds-per-harness (default 60)] [harness ...]
# Environment: QO_FUZZ_BUILD (build dir, default build-fuzz), QO_FUZZ_JOBS
# (build parallelism, default 6), QO_FUZZ_ARGS (extra libFuzzer arguments).
#
# A crash found here becomes a regression file: copy the artifact to
# tests/data/fuzz-regressions/<harness>/ (the name says what it found), fix
# the fault, and tests/reliability_fuzz_regressions_test.cpp replays it in
# every build from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev

seconds=${1:-60}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(row_decoder decoder_exports encoder_exports vlc_builder)
fi
build=${QO_FUZZ_BUILD:-build-fuzz}
jobs=${QO_FUZZ_JOBS:-6}

san="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S . -B "$build" -G Ninja -DQO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQO_BUILD_TESTS=OFF -DQO_BUILD_FUZZERS=ON \
  -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -fsanitize-coverage-ignorelist=$PWD/tests/fuzz/coverage_ignorelist.txt" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
targets=(qo_fuzz_seeds_writer)
for h in "${harnesses[@]}"; do targets+=("qo_fuzz_$h"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

corpus="$build/fuzz-corpus"
"$build/tests/fuzz/qo_fuzz_seeds" "$corpus"

# The biggest seeds are rows of 3840-wide 10-bit pictures and packet runs of
# small frames; longer inputs only slow the mutations down.
max_len=262144
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for h in "${harnesses[@]}"; do
  work="$build/fuzz-work/$h"
  artifacts="$build/fuzz-artifacts/$h"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz $h for ${seconds}s"
  # -close_fd_mask=1: the decoder's damaged-row diagnostics go to stdout.
  # shellcheck disable=SC2086
  if ! "$build/tests/fuzz/qo_fuzz_$h" -max_total_time="$seconds" -max_len=$max_len \
      -timeout=60 -rss_limit_mb=2560 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" ${QO_FUZZ_ARGS:-} "$work" "$corpus/$h"; then
    failed+=("$h")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzing found faults in: ${failed[*]} (inputs under $build/fuzz-artifacts/)"
  exit 1
fi
echo "== fuzzing: no faults"
