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

# ASan with UBSan over every unit test, the in-process server tests with threads included.
stage_asan_tests() {
  build_sanitized "$HELP_ASAN_BUILD" address || return 1
  (cd "$HELP_ASAN_BUILD" &&
    ASAN_OPTIONS="$HELP_ASAN_OPTIONS" UBSAN_OPTIONS="$HELP_UBSAN_OPTIONS" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 -L unit)
}

# TSan over every unit test: among them the connection, time-out, once-computed site, watchdog
# and keep-alive flag tests, the ones with threads.
stage_tsan_tests() {
  build_sanitized "$HELP_TSAN_BUILD" thread || return 1
  # This TSan maps its shadow memory at fixed places that the wider address randomisation of
  # newer kernels can take; running without randomisation keeps them free.
  (cd "$HELP_TSAN_BUILD" && TSAN_OPTIONS="$HELP_TSAN_OPTIONS" \
    setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" --timeout 900 -L unit)
}
