# quorvo_test(NAME n TARGET t LABELS l... [LAN hosts] [TIMEOUT s] [SLEEPS] [LONG] [ARGS a...] [ENV k=v...])
# LAN runs the test in a private network of its own with that many extra hosts,
# so nothing it sends can leave the machine. Every test that opens a socket uses it.
set(QUORVO_LAN_RUN ${PROJECT_SOURCE_DIR}/tests/tools/lan-run)

# ./dev test runs every tree's tests in one CTest run, with one "processors"
# token per processor (resources.json, written by ./dev). An ordinary test
# holds a token, so timed tests see no more load than one test per processor;
# a test that mostly sleeps through a network time-out (keep-alive, a
# reconnect cycle) holds none, so its waits overlap the rest. Run in one tree
# with `ctest -j 2N` and no tokens, the slots below keep the same balance.
set(QUORVO_BUSY 2)
set(QUORVO_SLEEPS 1)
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
  cmake_parse_arguments(T "SLEEPS;LONG" "NAME;TARGET;LAN;TIMEOUT" "LABELS;ARGS;ENV" ${ARGN})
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
  if(T_SLEEPS)
    set(load SLEEPS)
  elseif(T_LONG)
    set(load LONG)
  endif()
  quorvo_test_load(${T_NAME} ${load})
endfunction()

# quorvo_test_load(name [SLEEPS | LONG]): the slots a test takes and when it
# starts, for every test, whether made by quorvo_test or by add_test.
function(quorvo_test_load name)
  cmake_parse_arguments(L "SLEEPS;LONG" "" "" ${ARGN})
  set(slots ${QUORVO_BUSY})
  set(cost 0)
  if(L_SLEEPS)
    set(slots ${QUORVO_SLEEPS})
    set(cost ${QUORVO_START_FIRST})
  elseif(L_LONG)
    set(cost ${QUORVO_START_EARLY})
  endif()
  set_tests_properties(${name} PROPERTIES PROCESSORS ${slots} COST ${cost})
  if(NOT L_SLEEPS)
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS processors:1)
  endif()
endfunction()

# A Qt Test executable from one source file plus the libraries it tests.
function(quorvo_test_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${E_LIBS})
  # One source: nothing to gain from a unity build, and GCC then takes the
  # test's anonymous helpers for a header's.
  quorvo_compile_as_ours(${name} OFF ON)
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
