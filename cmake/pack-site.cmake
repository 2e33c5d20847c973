# help_pack_site(TARGET <name> VIEWER <viewer target> SITE <folder> OUTPUT <file>)
#
# A build step that writes the folder's files into a copy of the built viewer with
# pack-help-site. The step reruns when the viewer, the packer or a file of the folder changes
# (files added to the folder are seen at the next configure). In a cross build the packer is
# the host's: set HELP_HOST_PACKER to a natively built pack-help-site, or a
# CMAKE_CROSSCOMPILING_EMULATOR that runs the target's one.
set(HELP_HOST_PACKER "" CACHE FILEPATH "A pack-help-site that runs on the build machine")

function(help_pack_site)
  cmake_parse_arguments(PARSE_ARGV 0 PACK "" "TARGET;VIEWER;SITE;OUTPUT" "")
  foreach(required TARGET VIEWER SITE OUTPUT)
    if(NOT PACK_${required})
      message(FATAL_ERROR "help_pack_site: ${required} is missing")
    endif()
  endforeach()
  get_filename_component(site ${PACK_SITE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(output ${PACK_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  file(GLOB_RECURSE site_files CONFIGURE_DEPENDS ${site}/*)
  get_filename_component(output_folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${output_folder})
  if(HELP_HOST_PACKER)
    set(packer ${HELP_HOST_PACKER})
    set(packer_dependency)
  else()
    set(packer pack-help-site)  # a target name: CMake adds the emulator in a cross build
    set(packer_dependency pack-help-site)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${packer} $<TARGET_FILE:${PACK_VIEWER}> ${site} ${output}
    DEPENDS ${PACK_VIEWER} ${packer_dependency} ${site_files}
    COMMENT "Packing ${site} into ${output}"
    VERBATIM)
  add_custom_target(${PACK_TARGET} ALL DEPENDS ${output})
endfunction()

# The sample site packed into the viewer, when the packer can run on this machine.
if(TARGET help-viewer AND TARGET pack-help-site AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../examples/site
   AND (NOT CMAKE_CROSSCOMPILING OR HELP_HOST_PACKER OR CMAKE_CROSSCOMPILING_EMULATOR))
  help_pack_site(TARGET help-viewer-sample VIEWER help-viewer
                 SITE ${CMAKE_CURRENT_LIST_DIR}/../examples/site
                 OUTPUT ${CMAKE_BINARY_DIR}/sample/help-viewer-sample${CMAKE_EXECUTABLE_SUFFIX})
endif()
