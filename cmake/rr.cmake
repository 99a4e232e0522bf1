# Helpers that give every package the same shape.
#
# rr_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
#   A static library named after its folder (src/core/timeutil -> core_timeutil).
# rr_test(NAME SOURCES a_test.cc DEPS lib ...)
#   A GoogleTest binary registered with CTest.
# rr_tool(NAME SOURCES main.cc DEPS lib ...)
#   A developer program in build/bin.


# Developers building while others add packages can configure with
# -DRR_TOLERATE_MISSING=ON: a target whose sources are not all written yet is
# left out with a warning instead of failing the whole configure. CI leaves it
# off, so a missing file always fails there.
option(RR_TOLERATE_MISSING "skip targets whose source files do not exist yet" OFF)
function(rr_sources_missing out)
  set(missing FALSE)
  if(RR_TOLERATE_MISSING)
    foreach(src ${ARGN})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        set(missing TRUE)
      endif()
    endforeach()
    if(NOT ARGN)
      set(missing TRUE)
    endif()
  endif()
  set(${out} ${missing} PARENT_SCOPE)
endfunction()

function(rr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  rr_sources_missing(skip ${A_SOURCES})
  if(skip)
    message(WARNING "${name}: sources missing, target left out")
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

function(rr_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  rr_sources_missing(skip ${A_SOURCES})
  if(skip)
    message(WARNING "${name}: sources missing, target left out")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # Tests find the project's files and the built programs through these.
  target_compile_definitions(${name} PRIVATE RR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             RR_TOOL_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "RR_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

function(rr_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  rr_sources_missing(skip ${A_SOURCES})
  if(skip)
    message(WARNING "${name}: sources missing, target left out")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# Adds every sub-folder of DIR that has a CMakeLists.txt, at any depth, in
# path order. Package libraries link each other by target name, so the order
# of discovery does not matter.
function(rr_add_packages dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(sub ${f} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# rr_fuzz(NAME SOURCES f.cc DEPS lib ...): a libFuzzer target fuzz_NAME.
function(rr_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
endfunction()
