# quorvel_add_fuzzer(name SOURCES file... LIBS lib...): a libFuzzer target, built only
# with clang and QUORVEL_BUILD_FUZZERS, instrumented with ASan and UBSan.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_BUILD_FUZZERS needs clang")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
add_link_options(-fsanitize=address,undefined)

function(quorvel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvel_set_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FUZZERS ${name})
endfunction()
