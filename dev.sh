#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   ./dev.sh run    set everything up, build, and start the application
#   ./dev.sh test   set everything up, build, and run the whole test suite
#   ./dev.sh build  set everything up and build
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
build() {
  ./scripts/setup.sh
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build build -j "$jobs"
}

# ThreadSanitizer pass over the test executables of the execution model
# (runtime primitives, pool, timers, dispatcher), in its own build directory.
# Runs before the main suite so that CTest's summary stays the last line.
tsan_targets=(ravel_runtime_tests ravel_shell_tests)
tsan_tests() {
  if [ ! -f build-tsan/build.ninja ]; then
    # ThreadSanitizer is meant for -O1; line tables are enough for its reports.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DRAVEL_SANITIZE=thread -DRAVEL_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
  # Without address-space randomisation TSan's memory layout always fits.
  local norand=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
  local t log
  for t in "${tsan_targets[@]}"; do
    log="build-tsan/$t.log"
    if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "${norand[@]}" \
        "./build-tsan/bin/$t" --gtest_brief=1 >"$log" 2>&1; then
      echo "tsan $t: $(grep -E '^\[  PASSED  \]' "$log" | tail -1)"
    else
      tail -n 200 "$log"
      echo "tsan $t: FAILED (full output in $log)" >&2
      return 1
    fi
  done
}

# AddressSanitizer and UndefinedBehaviorSanitizer pass over the test
# executables of the code that reads outside input, in its own build
# directory: JSON; the git runner and readers, the index readers among them;
# the Changes panel's index files; the glob matcher and the extractors of
# project evidence; the stream readers (UTF-8 and line streams, the agent
# CLI's stream lines, the language servers' frames); the storage row readers
# and the merge handover (whose refusals must free what they read); the GTK
# shell, whose work queued for the main thread must never outlive the shell
# (its tests start their own X server, and skip without Xvfb). The first
# report of either sanitizer, and any leak at exit, fails the pass. The test
# programs carry the sanitizers' options (tests/support/sanitizer_options.cpp).
asan_targets=(ravel_json_tests ravel_core_tests ravel_git_tests ravel_git_changes_tests
              ravel_project_context_evidence_tests ravel_agents_claude_code_tests ravel_language_services_tests
              ravel_storage_tests ravel_handover_tests ravel_platform_gtk_tests)
asan_tests() {
  if [ ! -f build-asan/build.ninja ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DRAVEL_SANITIZE=address,undefined -DRAVEL_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}"
  local t log
  for t in "${asan_targets[@]}"; do
    log="build-asan/$t.log"
    if "./build-asan/bin/$t" --gtest_brief=1 >"$log" 2>&1; then
      echo "asan $t: $(grep -E '^\[  PASSED  \]' "$log" | tail -1)"
    else
      tail -n 200 "$log"
      echo "asan $t: FAILED (full output in $log)" >&2
      return 1
    fi
  done
}

case "${1:-}" in
  run)
    build
    exec ./build/bin/ravelthorn
    ;;
  test)
    build
    # No TRY where its early return would leak what an initializer built.
    ./scripts/try-in-initializer.py
    # The pinned agent CLIs of the real-CLI tests (their tests report
    # themselves skipped when the npm registry cannot be reached).
    ./scripts/realcli-install.sh
    tsan_tests
    asan_tests
    cd build
    exec ctest --output-on-failure -j "$jobs" --timeout 600
    ;;
  build)
    build
    ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2
    ;;
esac
