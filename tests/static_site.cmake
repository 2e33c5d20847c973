# Over HTTP: a site packed into the built viewer, asked on a raw socket inside a private network
# namespace (needs root for unshare). Registered once the packer is part of the build.
if(TARGET pack-help-site)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME static_site_http
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/static_site_http.py
                   $<TARGET_FILE:help-viewer> $<TARGET_FILE:pack-help-site>
                   ${CMAKE_BINARY_DIR}/artifacts)
  set_tests_properties(static_site_http PROPERTIES LABELS process TIMEOUT 120
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
