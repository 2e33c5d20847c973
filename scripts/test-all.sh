#!/usr/bin/env bash
# Installs what is missing, builds both executables and runs every test.
# Each stage is one function, listed in TEST_STAGES; a later stage (a sanitizer build, a fuzzer
# run) is one more function and one more line there.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

stage_native_tests() {
  (cd "$HELP_NATIVE_BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
}

# Stages that everything after them needs: the first failure stops the run.
BUILD_STAGES=(
  "packages:ensure_packages"
  "native build:build_native"
  "windows build:build_windows"
)
# Stages that test what was built: all run, failures are counted.
TEST_STAGES=(
  "native tests (unit, process, windows under wine):stage_native_tests"
)

for entry in "${BUILD_STAGES[@]}"; do
  if ! run_stage "${entry%%:*}" "${entry#*:}"; then
    print_stage_summary
    exit 1
  fi
done
for entry in "${TEST_STAGES[@]}"; do
  run_stage "${entry%%:*}" "${entry#*:}" || true
done
print_stage_summary
((HELP_FAILED_STAGES == 0))
