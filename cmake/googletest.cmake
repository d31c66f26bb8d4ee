# GoogleTest for the tests: the system's, or, for a build for another system
# (Windows, another architecture) where there is none, built here from the
# sources Debian ships in /usr/src/googletest.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(DISKPEEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${DISKPEEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest is needed for the tests: apt-get install libgtest-dev")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ${WIN32} CACHE BOOL "" FORCE)
  add_subdirectory(${DISKPEEL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its code is not held to this project's warnings.
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)

# Registers the tests of `target`. A test program for another system is
# listed under its emulator (CMAKE_CROSSCOMPILING_EMULATOR) when the tests
# run, not when it is built.
function(diskpeel_discover_tests target)
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} ${ARGN} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target} ${ARGN})
  endif()
endfunction()
