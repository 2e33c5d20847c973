# The packer end to end: the sample site packed into the built viewers, the packed files
# compared with the unpacked ones, the packer's refusals, and a probe program that carries a
# block of its own and reads it at run time once packed.
add_executable(content_probe ${CMAKE_CURRENT_SOURCE_DIR}/content_e2e/content_probe.cpp)
target_link_libraries(content_probe PRIVATE help_core)

set(HELP_WINDOWS_VIEWER ${CMAKE_SOURCE_DIR}/build/windows/help-viewer.exe
    CACHE FILEPATH "A Windows viewer to pack in the end-to-end tests, if it exists")
add_executable(content_packing_e2e ${CMAKE_CURRENT_SOURCE_DIR}/content_e2e/content_packing_e2e.cpp)
target_link_libraries(content_packing_e2e PRIVATE help_core GTest::gtest GTest::gtest_main)
target_compile_definitions(content_packing_e2e PRIVATE
  HELP_PACKER_PATH="$<TARGET_FILE:pack-help-site>"
  HELP_VIEWER_PATH="$<TARGET_FILE:help-viewer>"
  HELP_PROBE_PATH="$<TARGET_FILE:content_probe>"
  HELP_WINDOWS_VIEWER_PATH="${HELP_WINDOWS_VIEWER}"
  HELP_SAMPLE_SITE_PATH="${CMAKE_SOURCE_DIR}/examples/site"
  HELP_WORK_PATH="${CMAKE_CURRENT_BINARY_DIR}/content-e2e-work")
add_dependencies(content_packing_e2e pack-help-site help-viewer content_probe)
gtest_discover_tests(content_packing_e2e DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS "process;content" TIMEOUT 120)
