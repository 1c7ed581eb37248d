# The folders of src/ are the layers of the system. Each folder is one library, named
# lumivane_<folder> ("/" becomes "_"), and links exactly the libraries below it that it uses:
# its DEPS are its direct dependencies, every library whose headers its own files include.
#
# The build enforces the layering twice. A library's headers are reachable only through an
# include tree of its own in the build directory (include/<library>/<folder>/<header>, links to
# the sources), and a target sees the trees of its own library and of those it links, directly
# or not: an include of a library that is not linked at all fails with "No such file or
# directory". Links pass on to the libraries above (a header may show a dependency's types), so
# the include check (cmake/check_includes.cmake) refuses what the trees let through: an include
# of a library that is not one of the including library's own DEPS. src/ itself is not an
# include directory.

# Each library and its direct dependencies among our libraries, one line per library
# ("lumivane_<folder> lumivane_<dep> ..."), written at configure time for the include check.
set(LUMIVANE_LAYER_FILE ${CMAKE_BINARY_DIR}/layers.txt)
file(WRITE ${LUMIVANE_LAYER_FILE} "")

function(lumivane_layer folder)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" suffix ${folder})
  set(lib lumivane_${suffix})
  set(dir ${CMAKE_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.hpp)
  foreach(excluded ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/${excluded})
  endforeach()

  set(tree ${CMAKE_BINARY_DIR}/include/${lib})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/${folder})
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${tree}/${folder}/${name} SYMBOLIC)
  endforeach()

  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC ${tree})
  target_link_libraries(${lib} PUBLIC ${L_DEPS})
  add_dependencies(${lib} lumivane_check_includes)

  set(line ${lib})
  foreach(dep ${L_DEPS})
    if(dep MATCHES "^lumivane_")
      string(APPEND line " ${dep}")
    endif()
  endforeach()
  file(APPEND ${LUMIVANE_LAYER_FILE} "${line}\n")
endfunction()

# Quoted includes are also looked up beside the including file, which the include trees cannot
# stop; so every quoted include in src/ must name a header by its folder from src/ ("web/router.hpp"),
# never by a relative path, and that folder must be the including file's own library or one of
# its direct dependencies. And JSON text is parsed only by the json layer's bounded entries
# (cmake/check_parses.cmake). Both checked on every build.
add_custom_target(lumivane_check_includes
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DLAYERS=${LUMIVANE_LAYER_FILE}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -P ${CMAKE_SOURCE_DIR}/cmake/check_parses.cmake
  COMMENT "Checking include paths and JSON parses"
  VERBATIM)
