# JSON / config.json fuzzing. The committed corpus, and a short run of inputs
# mutated from it, replay through the fuzz entry in every build; a libFuzzer
# binary is added when the compiler is a clang whose C++ library support
# covers std::expected (clang 16 and later).
set(ORVO_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

add_executable(json_fuzz_corpus ${ORVO_FUZZ_DIR}/corpus_main.cpp ${ORVO_FUZZ_DIR}/json_fuzz.cpp)
target_link_libraries(json_fuzz_corpus PRIVATE orvo_inference)
add_test(NAME json_fuzz_corpus COMMAND json_fuzz_corpus --mutate 20000 ${ORVO_FUZZ_DIR}/corpus/json)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  # Instrument the reader and bundle sources themselves, not just the entry.
  set(orvo_fuzz_srcs
      ${CMAKE_SOURCE_DIR}/inference/src/json/json.cpp
      ${CMAKE_SOURCE_DIR}/inference/src/json/reader.cpp
      ${CMAKE_SOURCE_DIR}/inference/src/bundle/config.cpp
      ${CMAKE_SOURCE_DIR}/inference/src/bundle/bundle.cpp
      ${CMAKE_SOURCE_DIR}/inference/src/bundle/half.cpp
      ${CMAKE_SOURCE_DIR}/kernel/src/error.cpp
      ${CMAKE_SOURCE_DIR}/kernel/src/cpu_features.cpp)
  add_executable(json_fuzz ${ORVO_FUZZ_DIR}/json_fuzz.cpp ${orvo_fuzz_srcs})
  target_include_directories(json_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/inference/src ${CMAKE_SOURCE_DIR}/kernel/src)
  target_compile_options(json_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(json_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(json_fuzz PRIVATE PkgConfig::UTF8PROC)
endif()
