# Load and fault tests of the built Linux viewer with a packed site, each in a private network
# namespace (needs root): 1,000 kept connections at once, 200 idle ones beside busy clients
# (a minute: label slow), and 10,000 hostile requests; each ends by checking that the viewer's
# descriptors and threads return to their level after one sweep.
if(TARGET pack-help-site)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(case keepalive-1000 idle-200 hostile-10000)
    add_test(NAME load.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/hardening_load.py ${case}
                     $<TARGET_FILE:help-viewer> $<TARGET_FILE:pack-help-site>
                     ${CMAKE_CURRENT_BINARY_DIR}/load-work/${case})
    set_tests_properties(load.${case} PROPERTIES LABELS load TIMEOUT 300 SKIP_RETURN_CODE 77
                         ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endforeach()
  set_tests_properties(load.idle-200 PROPERTIES LABELS "load;slow")
endif()
