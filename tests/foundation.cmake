# Process tests of the built executables: the native viewer with a fake browser, and the
# Windows viewer (its PE form, and a run under wine) when build/windows exists.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(HELP_PROCESS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/process)
set(HELP_PROCESS_WORK ${CMAKE_CURRENT_BINARY_DIR}/process-work)

foreach(case launch-url launcher-limits listener-taken)
  add_test(NAME process.linux.${case}
    COMMAND ${Python3_EXECUTABLE} ${HELP_PROCESS_TESTS}/linux_viewer.py ${case}
            $<TARGET_FILE:help-viewer> ${HELP_PROCESS_WORK}/linux-${case})
  set_tests_properties(process.linux.${case} PROPERTIES LABELS process TIMEOUT 120
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()

# A site whose decoding runs out of memory under an address-space limit, which a sanitizer's
# own reservations would exceed: registered in the plain build only.
if(NOT HELP_SANITIZE)
  add_test(NAME process.linux.deep-site-out-of-memory
    COMMAND ${Python3_EXECUTABLE} ${HELP_PROCESS_TESTS}/linux_viewer.py deep-site-out-of-memory
            $<TARGET_FILE:help-viewer> ${HELP_PROCESS_WORK}/linux-deep-site-out-of-memory)
  set_tests_properties(process.linux.deep-site-out-of-memory PROPERTIES LABELS process
                       TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The Windows build folder is the sibling of this one when both come from scripts/; the tests
# skip when it does not exist.
set(HELP_WINDOWS_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/windows
    CACHE PATH "The Windows build whose executables the wine tests run")
set(HELP_WINDOWS_TEST ${Python3_EXECUTABLE} ${HELP_PROCESS_TESTS}/windows_viewer.py)

# The pe case also packs the sample site into the Windows viewer with this build's packer.
set(HELP_PE_PACKING)
if(TARGET pack-help-site)
  set(HELP_PE_PACKING $<TARGET_FILE:pack-help-site> ${CMAKE_SOURCE_DIR}/examples/site)
endif()
add_test(NAME process.windows.pe
  COMMAND ${HELP_WINDOWS_TEST} pe ${HELP_WINDOWS_BUILD_DIR} ${HELP_PROCESS_WORK}/windows-pe
          ${HELP_PE_PACKING})
add_test(NAME process.windows.wine-prefix
  COMMAND ${HELP_WINDOWS_TEST} wine-prefix ${HELP_WINDOWS_BUILD_DIR}
          ${HELP_PROCESS_WORK}/wine-prefix)
add_test(NAME process.windows.wine-run
  COMMAND ${HELP_WINDOWS_TEST} wine-run ${HELP_WINDOWS_BUILD_DIR} ${HELP_PROCESS_WORK}/wine-run)
# The Windows file opener, through a probe that only the Windows build makes.
add_test(NAME process.windows.wine-file-open
  COMMAND ${HELP_WINDOWS_TEST} wine-file-open ${HELP_WINDOWS_BUILD_DIR}
          ${HELP_PROCESS_WORK}/wine-file-open)
set_tests_properties(process.windows.pe process.windows.wine-prefix process.windows.wine-run
  process.windows.wine-file-open
  PROPERTIES LABELS "process;windows" SKIP_RETURN_CODE 77 TIMEOUT 300)
set_tests_properties(process.windows.wine-prefix PROPERTIES FIXTURES_SETUP wine_prefix)
set_tests_properties(process.windows.wine-run process.windows.wine-file-open
  PROPERTIES FIXTURES_REQUIRED wine_prefix)
# Keep the source tree clean of Python's byte-code caches.
set_tests_properties(process.windows.pe process.windows.wine-prefix process.windows.wine-run
  process.windows.wine-file-open
  PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
