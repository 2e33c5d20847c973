# Hardening stages: the test suite under the sanitizers, and the fuzz targets. Sourced by
# test-all.sh after lib.sh; each stage_* function is one line in its TEST_STAGES.

HELP_ASAN_BUILD="$HELP_ROOT/build/asan"
HELP_TSAN_BUILD="$HELP_ROOT/build/tsan"
HELP_FUZZ_BUILD="$HELP_ROOT/build/fuzz"
# Seconds each fuzz target runs; the targets run side by side.
HELP_FUZZ_SECONDS="${HELP_FUZZ_SECONDS:-60}"

# Any sanitizer report ends the test at once with a failing exit code. Leak checking stays on:
# the program frees nothing at exit, but what it keeps is still reachable.
HELP_ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
HELP_UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
HELP_TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1"

# Debian's GoogleTest is built with g++, so the sanitizer builds use g++ as well.
build_sanitized() {
  local dir="$1" sanitizer="$2"
  CC=gcc CXX=g++ cmake -S "$HELP_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHELP_SANITIZE="$sanitizer" &&
    ninja -C "$dir"
}

# ASan with UBSan over every unit test (the in-process server tests with threads included), and
# the quicker load tests against the viewer built with them.
stage_asan_tests() {
  build_sanitized "$HELP_ASAN_BUILD" address || return 1
  (cd "$HELP_ASAN_BUILD" &&
    ASAN_OPTIONS="$HELP_ASAN_OPTIONS" UBSAN_OPTIONS="$HELP_UBSAN_OPTIONS" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 -L 'unit|load' -LE slow)
}

# TSan over every unit test: among them the connection, time-out, once-computed site, watchdog
# and keep-alive flag tests, the ones with threads; and the quicker load tests against the
# viewer built with it, a thousand connection threads at once.
stage_tsan_tests() {
  build_sanitized "$HELP_TSAN_BUILD" thread || return 1
  # This TSan maps its shadow memory at fixed places that the wider address randomisation of
  # newer kernels can take; running without randomisation keeps them free.
  (cd "$HELP_TSAN_BUILD" && TSAN_OPTIONS="$HELP_TSAN_OPTIONS" \
    setarch "$(uname -m)" -R \
    ctest --output-on-failure -j "$(nproc)" --timeout 900 -L 'unit|load' -LE slow)
}

# The fuzz targets with libFuzzer, ASan and UBSan; tests are left out of this build.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S "$HELP_ROOT" -B "$HELP_FUZZ_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELP_SANITIZE=address -DHELP_BUILD_TESTS=OFF &&
    ninja -C "$HELP_FUZZ_BUILD"
}

# Longest input per target where the default (4096 bytes) cannot reach the interesting sizes:
# heads beyond the 51,200-byte limit, answers beyond one 32,760-byte output buffer.
declare -A HELP_FUZZ_MAX_LEN=([request_head]=60000 [response_writer]=70000 [html_answer]=70000)

# Runs every fuzz target for HELP_FUZZ_SECONDS, all at once, each from its committed seed
# corpus; new inputs go to build/fuzz/corpus-work, crash inputs to build/fuzz/artifacts. Prints
# each target's final libFuzzer statistics; any crash, leak, time-out or memory excess fails.
stage_fuzz() {
  build_fuzz || return 1
  local binaries=("$HELP_FUZZ_BUILD"/fuzz/fuzz_*)
  if [[ ! -x "${binaries[0]}" ]]; then
    echo "no fuzz targets were built"
    return 1
  fi
  local binary name pids=() names=()
  for binary in "${binaries[@]}"; do
    name="${binary##*/fuzz_}"
    local work="$HELP_FUZZ_BUILD/corpus-work/$name" artifacts="$HELP_FUZZ_BUILD/artifacts/$name"
    mkdir -p "$work" "$artifacts"
    local options=(-max_total_time="$HELP_FUZZ_SECONDS" -print_final_stats=1 -timeout=20
      -rss_limit_mb=2048 -malloc_limit_mb=256 -artifact_prefix="$artifacts/")
    [[ -n "${HELP_FUZZ_MAX_LEN[$name]:-}" ]] && options+=(-max_len="${HELP_FUZZ_MAX_LEN[$name]}")
    ASAN_OPTIONS="$HELP_ASAN_OPTIONS" UBSAN_OPTIONS="$HELP_UBSAN_OPTIONS" \
      "$binary" "${options[@]}" "$work" "$HELP_ROOT/fuzz/corpus/$name" \
      >"$HELP_FUZZ_BUILD/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  local i failed=0
  for i in "${!pids[@]}"; do
    name="${names[$i]}"
    if wait "${pids[$i]}"; then
      echo "fuzz_$name: no failure"
    else
      echo "fuzz_$name: FAILED; log $HELP_FUZZ_BUILD/$name.log, inputs in $HELP_FUZZ_BUILD/artifacts/$name"
      tail -n 60 "$HELP_FUZZ_BUILD/$name.log"
      failed=1
    fi
    grep -E '^(Done [0-9]+ runs|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' \
      "$HELP_FUZZ_BUILD/$name.log" | sed "s/^/  fuzz_$name  /"
  done
  return "$failed"
}
