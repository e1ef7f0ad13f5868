# quorvo_test(NAME n TARGET t LABELS l... [LAN hosts] [TIMEOUT s] [SLEEPS|WAITS] [LONG] [ARGS a...] [ENV k=v...])
# LAN runs the test in a private network of its own with that many extra hosts,
# so nothing it sends can leave the machine. Every test that opens a socket uses it.
set(QUORVO_LAN_RUN ${PROJECT_SOURCE_DIR}/tests/tools/lan-run)

# ./dev test runs every tree's tests in one CTest run, with four "processors"
# tokens per processor (resources.json, written by ./dev). A test holds the
# quarters of a processor it keeps busy, so timed tests never see more load
# than the processors can carry:
#   an ordinary test: a whole processor (4);
#   WAITS, a test that waits on timers about half its time (a reconnect
#   cycle, a relay's idle bounds): half of one (2);
#   SLEEPS, a test that mostly sleeps through network time-outs (keep-alive,
#   a frozen relay) or drives a display at a user's pace: a quarter (1).
# Run in one tree with `ctest -j 2N` and no tokens, the slots below keep
# about the same balance.
set(QUORVO_QUARTERS_BUSY 4)
set(QUORVO_QUARTERS_WAITS 2)
set(QUORVO_QUARTERS_SLEEPS 1)
set(QUORVO_SLOTS_BUSY 2)
set(QUORVO_SLOTS_LIGHT 1)
# A fresh tree has no record of test times: tests with a higher COST start
# first. The sleepers start at once, so their waits overlap all the rest.
set(QUORVO_START_FIRST 1000)
set(QUORVO_START_EARLY 100)

# The ThreadSanitizer tree skips tests of single-threaded code: nothing there
# for it. Its tests' names end in _tsan, apart from the same tests' in the
# everyday tree when both run together.
if(QUORVO_SANITIZERS MATCHES "thread")
  set(QUORVO_THREAD_CHECKS ON)
  set(QUORVO_TEST_SUFFIX _tsan)
endif()

function(quorvo_test)
  cmake_parse_arguments(T "SLEEPS;WAITS;LONG" "NAME;TARGET;LAN;TIMEOUT" "LABELS;ARGS;ENV" ${ARGN})
  string(APPEND T_NAME "${QUORVO_TEST_SUFFIX}")
  set(cmd $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
  if(DEFINED T_LAN)
    set(cmd ${QUORVO_LAN_RUN} --hosts ${T_LAN} -- ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENV}")
  set(load)
  foreach(flag SLEEPS WAITS LONG)
    if(T_${flag})
      list(APPEND load ${flag})
    endif()
  endforeach()
  quorvo_test_load(${T_NAME} ${load})
endfunction()

# quorvo_test_load(name [SLEEPS | WAITS] [LONG]): the share of the processors
# a test holds and when it starts, for every test, whether made by quorvo_test
# or by add_test.
function(quorvo_test_load name)
  cmake_parse_arguments(L "SLEEPS;WAITS;LONG" "" "" ${ARGN})
  set(quarters ${QUORVO_QUARTERS_BUSY})
  set(slots ${QUORVO_SLOTS_BUSY})
  set(cost 0)
  if(L_SLEEPS)
    set(quarters ${QUORVO_QUARTERS_SLEEPS})
    set(slots ${QUORVO_SLOTS_LIGHT})
    set(cost ${QUORVO_START_FIRST})
  elseif(L_WAITS)
    set(quarters ${QUORVO_QUARTERS_WAITS})
    set(slots ${QUORVO_SLOTS_LIGHT})
  endif()
  if(L_LONG AND NOT L_SLEEPS)
    set(cost ${QUORVO_START_EARLY})
  endif()
  set_tests_properties(${name} PROPERTIES PROCESSORS ${slots} COST ${cost}
    RESOURCE_GROUPS processors:${quarters})
endfunction()

# Reading the standard and Qt Core headers is most of a test file's compile
# under clang: the test executables share them precompiled, once a tree. The
# header is made with only the macros every test has (clang turns a header
# away that defines one its user lacks) and as position-independent as Qt
# has every user compile. Qt Test itself stays out: its header reads
# QT_GUI_LIB, which only some tests define. The programs' own files are left
# to stand alone.
if(BUILD_TESTING AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(pch_source ${CMAKE_BINARY_DIR}/quorvo_test_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The test executables' shared headers; nothing of its own.\n")
  add_library(quorvo_test_pch OBJECT ${pch_source})
  set_target_properties(quorvo_test_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(quorvo_test_pch PRIVATE $<TARGET_PROPERTY:Qt6::Core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(quorvo_test_pch PRIVATE QT_CORE_LIB QT_TESTLIB_LIB)
  target_precompile_headers(quorvo_test_pch PRIVATE
    <QtCore> <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
    <string> <thread> <vector>)
  set(QUORVO_TEST_PCH ON)
endif()

# A Qt Test executable from one source file plus the libraries it tests.
function(quorvo_test_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${E_LIBS})
  # One source: nothing to gain from a unity build, and GCC then takes the
  # test's anonymous helpers for a header's.
  quorvo_compile_as_ours(${name} OFF ON)
  if(QUORVO_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM quorvo_test_pch)
  endif()
endfunction()

# A sanitized tree's test that needs a program built without sanitizers runs it
# from the release tree next to it (build-release/). quorvo_release_program
# gives its path there; quorvo_test_needs_release makes those paths the test's
# REQUIRED_FILES, from which ./dev test learns what to build in that tree first.
set(QUORVO_RELEASE_TREE ${PROJECT_SOURCE_DIR}/build-release)

function(quorvo_release_program var target)
  get_target_property(dir ${target} BINARY_DIR)
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${dir})
  set(${var} ${QUORVO_RELEASE_TREE}/${rel}/${target} PARENT_SCOPE)
endfunction()

function(quorvo_test_needs_release name)
  set(files)
  foreach(target IN LISTS ARGN)
    quorvo_release_program(file ${target})
    list(APPEND files ${file})
  endforeach()
  set_tests_properties(${name} PROPERTIES REQUIRED_FILES "${files}")
endfunction()
