# quorvel_add_test(name SOURCES file... [LIBS lib...] [LABELS label...] [LOCKS lock...]
#                  [SERIAL])
# Builds one GoogleTest executable and registers each of its tests with CTest, so a
# test cannot be built and then forgotten. Tests that share a lock never run at the same
# time: "jack" for tests that start a JACK server (servers started side by side trip over
# each other's shared memory); SERIAL takes the machine-wide lock.
find_package(GTest REQUIRED)
include(GoogleTest)

function(quorvel_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvel_set_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(locks ${ARG_LOCKS})
  if(ARG_SERIAL)
    list(APPEND locks machine_wide)
  endif()
  set(properties LABELS "${ARG_LABELS}")
  if(locks)
    list(JOIN locks ";" lock_list)
    list(APPEND properties RESOURCE_LOCK "${lock_list}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
