# End-to-end suites: the packed viewer as a process (native, and the Windows build under wine),
# real HTTP clients, and a real browser. Each test enters a private network namespace of its own
# (needs root for unshare), so they all run in parallel; the minute-long ones carry the label
# `slow`. Tests of the Windows build skip (exit 77) when its build folder does not exist.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(HELP_E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set(HELP_E2E_WORK ${CMAKE_CURRENT_BINARY_DIR}/e2e-work)
set(HELP_SAMPLE_SITE ${CMAKE_SOURCE_DIR}/examples/site)
# The same cache entry as the process tests use: the Windows build beside this one.
set(HELP_WINDOWS_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/windows
    CACHE PATH "The Windows build whose executables the wine tests run")
# The wine prefix that the process test process.windows.wine-prefix makes (fixture wine_prefix);
# every wine test here runs in a copy of it.
set(HELP_E2E_WINE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/process-work/wine-prefix/prefix)

# help_e2e_test(NAME SCRIPT CASE TARGET TIMEOUT LABELS [NAME=VALUE...]): one run of a suite's
# case against `native` or `windows`.
function(help_e2e_test name script case target timeout labels)
  if(target STREQUAL "windows")
    set(viewer ${HELP_WINDOWS_BUILD_DIR}/help-viewer.exe)
  else()
    set(viewer $<TARGET_FILE:help-viewer>)
  endif()
  set(options exe=${viewer} sample=${HELP_SAMPLE_SITE} windows_build=${HELP_WINDOWS_BUILD_DIR}
      prefix=${HELP_E2E_WINE_PREFIX} ${ARGN})
  if(TARGET pack-help-site)
    list(APPEND options packer=$<TARGET_FILE:pack-help-site>)
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${HELP_E2E_DIR}/${script} ${case} ${target}
                   ${HELP_E2E_WORK}/${name} ${options})
  set(all_labels e2e ${labels})
  if(target STREQUAL "windows")
    list(APPEND all_labels windows)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${all_labels}" TIMEOUT ${timeout}
                       SKIP_RETURN_CODE 77 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endfunction()

foreach(target native windows)
  help_e2e_test(e2e.${target}.unpacked process_suite.py unpacked ${target} 300 "")
  if(TARGET pack-help-site)
    foreach(site sample edge)
      help_e2e_test(e2e.${target}.answers.${site} process_suite.py answers ${target} 300 ""
                    site=${site})
    endforeach()
    help_e2e_test(e2e.${target}.idle-connections process_suite.py idle-connections ${target}
                  400 slow)
    help_e2e_test(e2e.${target}.exit-without-ping process_suite.py exit-without-ping ${target}
                  600 slow)
    help_e2e_test(e2e.${target}.exit-after-pings process_suite.py exit-after-pings ${target}
                  800 slow)
    help_e2e_test(e2e.${target}.port-taken process_suite.py port-taken ${target} 600 slow)
    help_e2e_test(e2e.${target}.connection-resets process_suite.py connection-resets ${target}
                  300 "")
  endif()
endforeach()
if(TARGET pack-help-site)
  # Descriptor limits are a Linux matter: the Windows build meets none.
  help_e2e_test(e2e.native.descriptor-limit process_suite.py descriptor-limit native 300 "")
  # So is a launcher that does not return: the Windows shell returns once it has the launch.
  help_e2e_test(e2e.native.exit-launcher-stays process_suite.py exit-launcher-stays native 600
                slow)
  # Links are followed by the packer, which runs here for both builds: the native one shows it.
  help_e2e_test(e2e.native.linked-folder process_suite.py linked-folder native 300 "")
endif()

# The browser tests' driver, installed from npm into the build tree (no browser download: the
# tests use Debian's chromium found on PATH).
set(HELP_E2E_NODE ${CMAKE_CURRENT_BINARY_DIR}/e2e-node)
add_test(NAME e2e.playwright-install
         COMMAND npm install --prefix ${HELP_E2E_NODE} --no-audit --no-fund
                 --no-update-notifier playwright-core@1.66.1)
set_tests_properties(e2e.playwright-install PROPERTIES LABELS e2e TIMEOUT 600
                     FIXTURES_SETUP playwright ENVIRONMENT PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1)

if(TARGET pack-help-site)
  foreach(target native windows)
    help_e2e_test(e2e.${target}.browser browser_suite.py browser ${target} 400 ""
                  node_modules=${HELP_E2E_NODE}/node_modules
                  artifacts=${CMAKE_BINARY_DIR}/artifacts/e2e)
    set(fixtures playwright)
    if(target STREQUAL "windows")
      list(APPEND fixtures wine_prefix)
    endif()
    set_tests_properties(e2e.${target}.browser PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    help_e2e_test(e2e.${target}.clients real_clients.py clients ${target} 300 "")
    help_e2e_test(e2e.${target}.mirror real_clients.py mirror ${target} 300 "")
  endforeach()
endif()
