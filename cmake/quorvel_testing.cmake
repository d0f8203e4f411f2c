# quorvel_add_test(name SOURCES file... [LIBS lib...] [LABELS label...] [LOCKS lock...]
#                  [SERIAL | SERIAL_TESTS gtest-filter])
# Builds one GoogleTest executable and registers each of its tests with CTest, so a
# test cannot be built and then forgotten. Tests that share a lock never run at the same
# time. SERIAL tests run alone, with no other test beside them (they measure time spans
# or capacity that a loaded machine would stretch); SERIAL_TESTS names which of the
# executable's tests do (a GoogleTest filter), and the rest run beside others.
#
# "jack" marks tests that start a JACK server. JACK's servers share one registry in
# /dev/shm, so each such test runs with a /dev/shm of its own (QUORVEL_OWN_DEV_SHM, a mount
# namespace: root only) and runs beside the others; where that cannot be had (configured
# by another user), "jack" stays a lock and they run one at a time.
find_package(GTest REQUIRED)
include(GoogleTest)

set(QUORVEL_OWN_DEV_SHM "${PROJECT_SOURCE_DIR}/tests/harness/with-own-dev-shm")
execute_process(COMMAND ${QUORVEL_OWN_DEV_SHM} true RESULT_VARIABLE own_dev_shm_status
                OUTPUT_QUIET ERROR_QUIET)
if(NOT own_dev_shm_status EQUAL 0)
  message(STATUS "No mount namespace for a /dev/shm of its own: JACK tests run one at a time")
  unset(QUORVEL_OWN_DEV_SHM)
endif()

# quorvel_test_properties(out_var LOCKS lock... [SERIAL]): the CTest properties of a test
# that takes these locks (see above), for quorvel_add_test and the tests of scripts.
function(quorvel_test_properties out_var)
  cmake_parse_arguments(ARG "SERIAL" "" "LOCKS" ${ARGN})
  set(locks ${ARG_LOCKS})
  if(QUORVEL_OWN_DEV_SHM)
    list(REMOVE_ITEM locks jack)
  endif()
  set(properties)
  if(locks)
    list(JOIN locks ";" lock_list)
    list(APPEND properties RESOURCE_LOCK "${lock_list}")
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  set(${out_var} ${properties} PARENT_SCOPE)
endfunction()

# The command that runs a test that takes these locks: with a /dev/shm of its own for "jack".
function(quorvel_test_launcher out_var)
  set(launcher)
  if(QUORVEL_OWN_DEV_SHM AND "jack" IN_LIST ARGN)
    set(launcher ${QUORVEL_OWN_DEV_SHM})
  endif()
  set(${out_var} ${launcher} PARENT_SCOPE)
endfunction()

function(quorvel_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "SERIAL_TESTS" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvel_set_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(QUORVEL_SANITIZE STREQUAL "address-undefined")
    target_compile_options(${name} PRIVATE -O0)  # see quorvel_sanitizers.cmake
  endif()
  # GoogleTest's discovery runs each test (and the listing of them) through this launcher.
  quorvel_test_launcher(launcher ${ARG_LOCKS})
  if(launcher)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  quorvel_test_properties(properties LOCKS ${ARG_LOCKS})
  quorvel_test_properties(serial_properties LOCKS ${ARG_LOCKS} SERIAL)
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABELS}" ${serial_properties})
  elseif(ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL_TESTS}"
                         PROPERTIES LABELS "${ARG_LABELS}" ${serial_properties})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL_TESTS}"
                         PROPERTIES LABELS "${ARG_LABELS}" ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABELS}" ${properties})
  endif()
endfunction()
