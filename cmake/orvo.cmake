# orvo_library(<name> <dir>): a static library of every .cpp below <dir>/src,
# leaving out tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and benchmarks.
function(orvo_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  # An always-present empty unit keeps a library valid before it has sources.
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// generated\n")
  endif()
  add_library(${name} STATIC ${srcs} ${anchor})
  target_include_directories(${name} PUBLIC ${dir}/src)
endfunction()

# orvo_tests(<link-target> <dir> [SKIP <regex>]): one GoogleTest binary per
# *_test.cpp below <dir>, except those whose path matches SKIP (registered by
# the caller, for a test that needs more than the others).
function(orvo_tests target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SKIP" "")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(arg_SKIP)
    list(FILTER tests EXCLUDE REGEX "${arg_SKIP}")
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    add_executable(${n} ${t})
    target_link_libraries(${n} PRIVATE ${target} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${n} DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "ORVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# orvo_standin_test(<name> <source> <link targets>...): a GoogleTest binary run
# against the stand-in CUDA runtime and cuBLAS of tools/cuda_standin. It links
# their controls, and the loader finds them first: it reads LD_LIBRARY_PATH
# when the process starts, so ctest puts them there.
function(orvo_standin_test name src)
  set(standin_dir ${CMAKE_BINARY_DIR}/cuda_standin)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN} orvo_cuda_standin_state
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ORVO_STANDIN_DIR="${standin_dir}")
  add_dependencies(${name} orvo_cudart_standin orvo_cublas_standin)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ORVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${standin_dir}")
endfunction()
