#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a plain build, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, and each fuzzer for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
export SCREENSHOT_DIR="${SCREENSHOT_DIR:-$top/build/screenshots}"
jobs=$(nproc)

echo "== plain build"
bash scripts/build.sh build -DWARNINGS_AS_ERRORS=ON
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DSANITIZE="address;undefined" -DBUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== ThreadSanitizer (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
  -DBUILD_BENCH=OFF >/dev/null
tsan_targets=$(ninja -C build-tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*_test_threads_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$jobs" --target $tsan_targets
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads
fi

echo "== fuzzers"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DBUILD_FUZZERS=ON -DBUILD_GUI=OFF \
  -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF
for f in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  # A crash or a sanitizer report fails the step; the input that caused it is
  # kept in build-fuzz/artifacts/.
  artifacts=build-fuzz/artifacts/$name
  log=build-fuzz/$name.log
  mkdir -p "$artifacts"
  echo "-- $name"
  if ! "$f" -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name failed; the input is in $artifacts/"
    rm -rf "$corpus"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$log"
  rm -rf "$corpus"
done
echo "== all tests passed"
