# The hostile-request tests write their bundles with the make_bundle tool.
if(TARGET hostile_test)
  target_compile_definitions(hostile_test PRIVATE ORVO_MAKE_BUNDLE="$<TARGET_FILE:make_bundle>")
  add_dependencies(hostile_test make_bundle)
endif()

# Tests that open models with the automatic backend probe (and unload) the
# real CUDA libraries; sanitizer builds pin them for the leak checker.
function(orvo_hostile_cuda_pin target)
  if(ORVO_SANITIZE AND TARGET ${target})
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tools/testing/sanitizer_cuda_pin.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/kernel/src)
  endif()
endfunction()
orvo_hostile_cuda_pin(hostile_test)

# tokenizer.json fuzzing: the committed corpus and a short run of inputs
# mutated from it replay in every build; with a clang that has libFuzzer and
# std::expected, `tokenizer_fuzz` is the coverage-guided binary.
set(ORVO_HOSTILE_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
add_executable(tokenizer_fuzz_corpus ${ORVO_HOSTILE_FUZZ_DIR}/corpus_main.cpp
                                     ${ORVO_HOSTILE_FUZZ_DIR}/tokenizer_fuzz.cpp)
target_link_libraries(tokenizer_fuzz_corpus PRIVATE orvo_inference)
add_test(NAME tokenizer_fuzz_corpus
         COMMAND tokenizer_fuzz_corpus --mutate 20000 ${ORVO_HOSTILE_FUZZ_DIR}/corpus/tokenizer)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  file(GLOB orvo_tok_fuzz_srcs ${CMAKE_SOURCE_DIR}/inference/src/tokenizer/hf/*.cpp)
  list(FILTER orvo_tok_fuzz_srcs EXCLUDE REGEX "_test\\.cpp$")
  add_executable(tokenizer_fuzz ${ORVO_HOSTILE_FUZZ_DIR}/tokenizer_fuzz.cpp ${orvo_tok_fuzz_srcs}
                                ${CMAKE_SOURCE_DIR}/inference/src/json/json.cpp
                                ${CMAKE_SOURCE_DIR}/inference/src/json/reader.cpp)
  target_include_directories(tokenizer_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/inference/src
                                                    ${CMAKE_SOURCE_DIR}/kernel/src)
  target_compile_options(tokenizer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(tokenizer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(tokenizer_fuzz PRIVATE orvo_kernel PkgConfig::ONIG PkgConfig::UTF8PROC)
endif()

# Requests of the C interface against a tiny model (request_fuzz.cpp).
file(GLOB orvo_ffi_srcs ${CMAKE_SOURCE_DIR}/ffi/src/lib/*.cpp)
list(FILTER orvo_ffi_srcs EXCLUDE REGEX "_test\\.cpp$")
add_executable(request_fuzz_corpus ${ORVO_HOSTILE_FUZZ_DIR}/corpus_main.cpp
                                   ${ORVO_HOSTILE_FUZZ_DIR}/request_fuzz.cpp ${orvo_ffi_srcs})
target_include_directories(request_fuzz_corpus PRIVATE ${CMAKE_SOURCE_DIR}/ffi/include
                                                       ${CMAKE_SOURCE_DIR}/ffi/src/lib)
target_link_libraries(request_fuzz_corpus PRIVATE orvo_testkit)
orvo_hostile_cuda_pin(request_fuzz_corpus)
add_test(NAME request_fuzz_corpus
         COMMAND request_fuzz_corpus --mutate 1500 ${ORVO_HOSTILE_FUZZ_DIR}/corpus/request)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  # Coverage reaches into the libraries when the build itself is configured
  # with CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined.
  add_executable(request_fuzz ${ORVO_HOSTILE_FUZZ_DIR}/request_fuzz.cpp ${orvo_ffi_srcs})
  target_include_directories(request_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/ffi/include
                                                  ${CMAKE_SOURCE_DIR}/ffi/src/lib)
  target_compile_options(request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(request_fuzz PRIVATE orvo_testkit)
  # Always sanitized: pin the CUDA libraries its backend probe unloads.
  target_sources(request_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tools/testing/sanitizer_cuda_pin.cpp)
  target_include_directories(request_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/kernel/src)
endif()

# Whole bundles: a mutated config.json over tiny bundles of several families,
# opened and used (bundle_fuzz.cpp).
add_executable(bundle_fuzz_corpus ${ORVO_HOSTILE_FUZZ_DIR}/corpus_main.cpp
                                  ${ORVO_HOSTILE_FUZZ_DIR}/bundle_fuzz.cpp)
target_link_libraries(bundle_fuzz_corpus PRIVATE orvo_testkit)
add_test(NAME bundle_fuzz_corpus
         COMMAND bundle_fuzz_corpus --mutate 300 ${ORVO_HOSTILE_FUZZ_DIR}/corpus/bundle)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  add_executable(bundle_fuzz ${ORVO_HOSTILE_FUZZ_DIR}/bundle_fuzz.cpp)
  target_compile_options(bundle_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(bundle_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(bundle_fuzz PRIVATE orvo_testkit)
endif()
