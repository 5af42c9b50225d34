find_package(GTest REQUIRED)
include(GoogleTest)

# Every test runs under qvtestwatchdog, which prints the stacks of a test
# that is about to reach its time-out before ending it (see
# tests/support/TestWatchdog.cpp). It learns the limit from QV_TEST_TIMEOUT.
add_executable(qvtestwatchdog ${PROJECT_SOURCE_DIR}/tests/support/TestWatchdog.cpp)
qv_warnings(qvtestwatchdog)
target_link_libraries(qvtestwatchdog PRIVATE Threads::Threads)
set(QV_TEST_WATCHDOG ${CMAKE_BINARY_DIR}/qvtestwatchdog)
set_target_properties(qvtestwatchdog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# qv_test_watchdog(target): the target's tests (add_test with the target as
# the command, and gtest discovery) run under the watchdog.
function(qv_test_watchdog target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${QV_TEST_WATCHDOG})
  add_dependencies(${target} qvtestwatchdog)
endfunction()

# qv_add_test(name SOURCES ... [LIBS ...] [THREADED] [LABELS ...]
#             [PROCESSORS n] [RESOURCE_LOCK name] [FIXTURES_REQUIRED fixture ...]
#             [TSAN_OPTIONS text])
# THREADED tests also run in the ThreadSanitizer build; the others are skipped there.
# PROCESSORS and RESOURCE_LOCK keep heavy cases from overloading a small
# machine under ctest -j; FIXTURES_REQUIRED names setup tests run first, once.
# TSAN_OPTIONS: the sanitizer's options for this test in that build (in place
# of the ones the environment gives).
function(qv_add_test name)
  cmake_parse_arguments(T "THREADED" "TIMEOUT;PROCESSORS;RESOURCE_LOCK;TSAN_OPTIONS" "SOURCES;LIBS;LABELS;FIXTURES_REQUIRED" ${ARGN})
  if(QV_THREADED_TESTS_ONLY AND NOT T_THREADED)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  qv_warnings(${name})
  qv_test_watchdog(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Helpers shared by the tests (waiting on another thread's state).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(QV_SANITIZE STREQUAL "address")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/AsanDefaults.cpp)
  endif()
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The parameter's value stays out of the test's name (it may be raw bytes
  # or a pointer, different on every run): the name generator's text is the
  # name, so `ctest -R` finds a case by it.
  # Listing the tests starts the binary (under ThreadSanitizer, with Qt and
  # SDL loaded), which on a loaded machine takes longer than the default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120)
  # Properties are set by a file of our own, read after the discovered list:
  # discovery's PROPERTIES option splits list values (several labels, the
  # environment) into separate words and loses all but the first.
  set(extra "")
  if(T_PROCESSORS)
    string(APPEND extra "    PROCESSORS ${T_PROCESSORS}\n")
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND extra "    RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"\n")
  endif()
  if(T_FIXTURES_REQUIRED)
    string(APPEND extra "    FIXTURES_REQUIRED \"${T_FIXTURES_REQUIRED}\"\n")
  endif()
  set(environment "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR};QV_TEST_TIMEOUT=${T_TIMEOUT}")
  if(QV_SANITIZE STREQUAL "thread" AND T_TSAN_OPTIONS)
    string(APPEND environment ";TSAN_OPTIONS=${T_TSAN_OPTIONS}")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES\n"
    "    LABELS \"${labels}\" TIMEOUT ${T_TIMEOUT}\n"
    "${extra}"
    "    ENVIRONMENT \"${environment}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
