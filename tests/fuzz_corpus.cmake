# The fuzz targets' seed corpora and kept crash inputs, replayed as unit tests: every
# fuzz/<name>_fuzz.cpp is linked with a small main that feeds it each file of
# fuzz/corpus/<name>/. The target's own checks abort on a wrong result.
file(GLOB HELP_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${HELP_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  add_executable(replay_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE help_core)
  add_test(NAME fuzz_corpus.${name}
           COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_corpus.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
endforeach()
