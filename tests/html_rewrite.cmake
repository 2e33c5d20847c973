# Over HTTP: HTML pages of a site packed into the built viewer carry the keep-alive script, in a
# private network namespace (needs root for unshare). Registered once the packer is built.
if(TARGET pack-help-site)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME html_rewrite_http
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/html_rewrite_http.py
                   $<TARGET_FILE:help-viewer> $<TARGET_FILE:pack-help-site>)
  set_tests_properties(html_rewrite_http PROPERTIES LABELS process TIMEOUT 120
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
