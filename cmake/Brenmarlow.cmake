# One static library per source folder: every .cpp directly in the folder belongs to it.
# brenmarlow_library(<target> [DEPS <targets>...])
function(brenmarlow_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    # The standard headers every file parses, once per library: about 40 % of a sanitizer
    # build's compile time.
    target_precompile_headers(${target} PRIVATE <algorithm> <array> <chrono> <cstdint> <cstring>
      <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <stdexcept> <string>
      <string_view> <thread> <unordered_map> <vector>)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # A folder whose code has not landed yet still offers its target to dependants.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

set(BRENMARLOW_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <chrono> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <thread> <vector>)

# The test suites' shared precompiled header, made by the first suite that needs it.
function(brenmarlow_shared_test_pch)
  if(TARGET brenmarlow_test_pch)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/brenmarlow_test_pch.cpp)
  # Written only when it changes: a fresh time stamp at every configure would rebuild it.
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchors the test suites' shared precompiled header.\n")
  add_library(brenmarlow_test_pch STATIC ${anchor})
  target_link_libraries(brenmarlow_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(brenmarlow_test_pch PRIVATE ${BRENMARLOW_TEST_PCH_HEADERS})
endfunction()

# Sets `out` to TRUE when any of the given targets links Qt, directly or through its
# dependencies' interfaces.
function(brenmarlow_links_qt out)
  set(pending ${ARGN})
  set(seen)
  set(result FALSE)
  while(pending)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt6?::")
      set(result TRUE)
      break()
    endif()
    if(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        get_target_property(libraries ${item} INTERFACE_LINK_LIBRARIES)
        if(libraries)
          list(APPEND pending ${libraries})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One gtest executable per library: every .cpp directly in the test folder.
# brenmarlow_test(<target> DEPS <targets>... [LABEL <label>] [RESOURCE_LOCK <name>])
# The label (default "unit") selects suites for a run, e.g. "concurrency" for the thread
# sanitizer. ctest runs each suite as one test; -DBRENMARLOW_TEST_CASES=ON registers every case
# on its own instead (finer reports, much slower under the sanitizers).
function(brenmarlow_test target)
  cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Every test file includes gtest; parsing it once instead of once per file saves about a third
  # of a suite's compile time under clang. Suites share one precompiled header, except those that
  # reach Qt: Qt adds its own definitions and -fPIC, which a shared header would not match.
  brenmarlow_links_qt(uses_qt ${ARG_DEPS})
  if(uses_qt)
    target_precompile_headers(${target} PRIVATE ${BRENMARLOW_TEST_PCH_HEADERS})
  else()
    brenmarlow_shared_test_pch()
    target_precompile_headers(${target} REUSE_FROM brenmarlow_test_pch)
  endif()
  set(label unit)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY BRENMARLOW_CONCURRENCY_TESTS ${target})
  endif()
  # Suites whose tests each run a whole desktop session starve one another when run side by
  # side; a resource lock runs them one at a time while other suites still run in parallel.
  set(lock_property)
  if(ARG_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(BRENMARLOW_TEST_CASES)
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${label} TIMEOUT 120 ${lock_property}
      DISCOVERY_TIMEOUT 60)
  else()
    # One process per suite: a sanitizer process start costs more than most test cases, and
    # one per case was a third of a full run's CPU time.
    # The runner gives the suite namespaces of its own, so that nothing it starts outlives it
    # and nothing it writes outside its throwaway folders reaches the machine unnoticed.
    add_test(NAME ${target} COMMAND brenmarlow_suite_runner $<TARGET_FILE:${target}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 1200 ${lock_property})
  endif()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, so a new folder needs no edit above it.
function(brenmarlow_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
