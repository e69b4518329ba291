#!/usr/bin/env bash
# A fuzzing campaign: builds the fuzz targets with clang-19 and libFuzzer (ASan and UBSan on) in
# build-fuzz/ and runs each in turn, at the lowest priority, for SECONDS each (default 1800).
#   bench/fuzz.sh [SECONDS] [TARGET...]    (SECONDS 0: build only)
# Inputs up to 1 MiB, one second each at most. New inputs go to build-fuzz/corpus/TARGET, seeded
# from fuzz/corpus/TARGET; crashes, timeouts and leaks to build-fuzz/artifacts/TARGET/. Copy a
# reproducer into fuzz/corpus/TARGET once it is fixed, so that the tests replay it.
# The fuzzer runs in a child process (-fork=1) so that a finding is written down and the campaign
# goes on for its whole time instead of stopping at the first one; the last "#N:" line of the log
# gives the executions and the counts of ooms, timeouts and crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1800}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_email fuzz_html_text fuzz_sanitize fuzz_smtp fuzz_minisign)

if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMERE_FUZZ=ON -DQUILLMERE_FUZZ_ENGINE=libfuzzer -DQUILLMERE_TESTS=OFF \
    -DQUILLMERE_BENCH=OFF -DQUILLMERE_UPDATE_TEST_KEY=ON \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
scripts/build build-fuzz "${targets[@]}"
((seconds > 0)) || exit 0 # 0: build only (libFuzzer would read 0 as "no limit")

# Ends any fuzzing job (a child without -fork) that has used no processor time for a minute or so: a job
# deadlocked in its alarm handler would otherwise hold up the campaign. The parent counts it as a
# crash, writes no input down and starts the next job.
watchdog() {
  local target=$1 pid
  declare -A last=() idle=()
  while sleep 20; do
    for pid in $(pgrep -x "$target"); do
      grep -qz -- '^-fork=' "/proc/$pid/cmdline" 2>/dev/null && continue
      local used
      used=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || continue
      if [[ "${last[$pid]:-}" == "$used" ]]; then
        idle[$pid]=$((${idle[$pid]:-0} + 1))
        if ((idle[$pid] >= 3)); then
          echo "watchdog: job $pid used no processor time for a minute; killed" >&2
          kill -9 "$pid" 2>/dev/null || true
        fi
      else
        idle[$pid]=0
      fi
      last[$pid]=$used
    done
  done
}

for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus=build-fuzz/corpus/$name
  artifacts=build-fuzz/artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  seeds=(fuzz/corpus/"$name")
  [[ $name == email ]] && seeds+=(tests/fixtures/email)
  [[ $name == html_text || $name == sanitize ]] && seeds+=(tests/fixtures/sanitize)
  dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
  [[ $name == html_text || $name == sanitize ]] && dict=(-dict=fuzz/html.dict)
  echo "== $target for ${seconds}s"
  watchdog "$target" 2>>"build-fuzz/$name.watchdog.log" &
  watchdog_pid=$!
  # A fuzzer starved of the processor can take an ordinary input past -timeout; libFuzzer then
  # writes the input down from its alarm handler, which can deadlock inside the allocator. The outer
  # limit ends such a run (replay any timeout artifact alone to tell load from a real finding).
  timeout --kill-after=30 $((seconds + 300)) nice -n 19 "build-fuzz/fuzz/$target" "$corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=1 -max_len=1048576 -rss_limit_mb=4096 \
    -fork=1 -ignore_crashes=1 -artifact_prefix="$artifacts" 2>&1 |
    tee "build-fuzz/$name.log" | grep -E '^(INFO: (exiting|fuzzed)|==[0-9]+==ERROR|SUMMARY|.*Test unit written)' || true
  kill "$watchdog_pid" 2>/dev/null || true
  grep -E '^#[0-9]+: ' "build-fuzz/$name.log" | tail -1
done
