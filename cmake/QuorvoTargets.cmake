# How every library and program of ours is compiled, in one place.
#
#   quorvo_library(name [QOBJECTS] SOURCES s... [LIBS l...] [PUBLIC_LIBS l...])
#   quorvo_program(name [QOBJECTS] SOURCES s... [LIBS l...])
#
# LIBS are what the sources use; PUBLIC_LIBS what the headers use too, which
# every user of the library then gets. Link only the Qt modules a target's own
# files include. QOBJECTS: the target declares QObject classes, for moc to
# read (a moc step costs a target without them time for nothing). Sources
# include our headers from the top of the tree ("hub/core/hub.h"). Qt Test
# executables: quorvo_test_executable.

set(QUORVO_WARNINGS -Wall -Wextra -Werror)
# GCC 12 reports std::string concatenation (its bug 105329) and moves out of
# std::optional falsely at -O2.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUORVO_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()
# GCC also warns when a designated initializer leaves members to their
# defaults, which is what such an initializer is for; clang does not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUORVO_WARNINGS -Wno-missing-field-initializers)
endif()
# Asio fences around its handlers, which ThreadSanitizer does not model (GCC
# warns); the handlers are ordered by Asio's own locks, which it does see.
if(QUORVO_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUORVO_WARNINGS -Wno-tsan)
endif()

# A library compiled as one unit reads the Qt and standard headers once, not
# once a file: a third less time. The everyday debug tree compiles file by
# file, so that each source is checked to stand alone and an edit recompiles
# one file; the trees built whole for a test run (optimised, thread-checked,
# fuzzing) are compiled as units.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(unity_default OFF)
else()
  set(unity_default ON)
endif()
option(QUORVO_UNITY_LIBRARIES "Compile each library as one unit" ${unity_default})

# quorvo_compile_as_ours(name unity moc): warnings, the unity build and moc,
# set alike on every target of ours, whatever CMAKE_UNITY_BUILD says.
function(quorvo_compile_as_ours name unity moc)
  target_compile_options(${name} PRIVATE ${QUORVO_WARNINGS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${unity} AUTOMOC ${moc})
endfunction()

function(quorvo_library name)
  cmake_parse_arguments(L "QOBJECTS" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_LIBS})
  quorvo_compile_as_ours(${name} ${QUORVO_UNITY_LIBRARIES} ${L_QOBJECTS})
endfunction()

function(quorvo_program name)
  cmake_parse_arguments(P "QOBJECTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  quorvo_compile_as_ours(${name} OFF ${P_QOBJECTS})
endfunction()
