# The static library <target> from SOURCES (a main.cpp left out), include
# root src/, linking LINKS publicly.
function(_velmora_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  list(FILTER ARG_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()

# velmora_component(<name> [LINKS <targets>...])
# One static library from every .cpp below src/<name>.
function(velmora_component name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  _velmora_library(${name} SOURCES ${_srcs} LINKS ${ARG_LINKS})
endfunction()

# velmora_sublibrary(<target> <folder>... [LINKS ...])
# A static library from the .cpp files directly in each src/<folder> (not
# below it), for components split into parts that build on their own.
function(velmora_sublibrary target)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  set(_srcs)
  foreach(folder IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    list(APPEND _srcs ${_found})
  endforeach()
  _velmora_library(${target} SOURCES ${_srcs} LINKS ${ARG_LINKS})
endfunction()

# velmora_test_exe(<exe> <tests-folder> [LINKS ...])
# A GoogleTest executable from the .cpp files directly in tests/<folder>.
function(velmora_test_exe exe folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  add_executable(${exe} ${_srcs})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velmora_tests(<component> [LINKS <targets>...])
# <component>_tests from every .cpp in tests/<component>, linked with the
# component.
function(velmora_tests component)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  velmora_test_exe(${component}_tests ${component} LINKS ${component} ${ARG_LINKS})
endfunction()
