# Applies QUORVEL_SANITIZE to every target of the build, third-party test code included,
# so that instrumented and uninstrumented code never meet in one binary.
# AddressSanitizer and UndefinedBehaviorSanitizer build at -O1 (after the build type's -O0):
# every check stays, the engine and its helpers run much faster than at -O0, and the frame
# pointers kept give whole stack traces. Test executables' own code stays at -O0
# (quorvel_add_test): it is mostly GoogleTest's and GoogleMock's templates, which take
# almost three times as long to compile at -O1, and the tests' time goes to the engine.
if(QUORVEL_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZE must be empty, address-undefined or thread")
endif()
