# quorvel_set_options(target): the warning set every Quorvel target compiles with.
# QUORVEL_WERROR turns warnings into errors (the test command sets it).
option(QUORVEL_WERROR "Treat compiler warnings as errors" OFF)

function(quorvel_set_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2
    # Designated initialisers leave defaulted members out on purpose.
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports impossible overlaps inside std::string at -O2 and above (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(COMMAND quorvel_instrument_for_fuzzing)
    quorvel_instrument_for_fuzzing(${target})
  endif()
endfunction()
