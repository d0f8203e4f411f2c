# quorvel_add_fuzzer(name SOURCES file... LIBS lib...): a libFuzzer target, built only
# with clang and QUORVEL_BUILD_FUZZERS, instrumented with ASan and UBSan.
#
# The fuzz targets share their build with the thread-safety analysis and clang-tidy's
# compile database (the "clang" preset), so only what a fuzzer runs is built for fuzzing:
# the engine's libraries (every static library under src/) and the targets themselves,
# optimised, with libFuzzer's coverage and ASan + UBSan. Tests, harness, benchmarks and
# programs compile plainly there (they are analysed, not run); every program links the
# sanitizers' runtime, which the instrumented libraries call into.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_BUILD_FUZZERS needs clang")
endif()
set(QUORVEL_FUZZ_FLAGS -O2 -g -fsanitize=fuzzer-no-link,address,undefined)
add_link_options(-fsanitize=address,undefined)

# Called by quorvel_set_options for every Quorvel target.
function(quorvel_instrument_for_fuzzing target)
  get_target_property(type ${target} TYPE)
  get_target_property(directory ${target} SOURCE_DIR)
  if(type STREQUAL "STATIC_LIBRARY" AND directory MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)")
    target_compile_options(${target} PRIVATE ${QUORVEL_FUZZ_FLAGS})
  endif()
endfunction()

function(quorvel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvel_set_options(${name})
  target_compile_options(${name} PRIVATE ${QUORVEL_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FUZZERS ${name})
endfunction()
