# quorvel_add_test(name SOURCES file... [LIBS lib...] [LABELS label...] [SERIAL])
# Builds one GoogleTest executable and registers each of its tests with CTest, so a
# test cannot be built and then forgotten. SERIAL tests take the machine-wide lock.
find_package(GTest REQUIRED)
include(GoogleTest)

function(quorvel_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvel_set_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_SERIAL)
    list(APPEND properties RESOURCE_LOCK machine_wide)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
