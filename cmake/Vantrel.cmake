# vantrel_library(NAME dir-name SOURCES ... DEPS ...): one static library per folder.
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    # A library's sources compile as one: the headers they share (Boost,
    # protobuf, fmt) are parsed once per library, not once per source.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The packaging test installs and purges the real package, creating and
# deleting /etc/quensa-exporter and /var/log/quensa-exporter: every test that
# reads or writes either holds this CTest resource lock (SYSTEM_PATHS below).
set(VANTREL_SYSTEM_PATHS_LOCK quensa_exporter_paths)

# Test code itself is compiled with light optimisation and line tables only,
# whatever the build type: the code under test (lib/, src/) keeps the build's
# own flags, while -O2 -g on gtest-heavy test sources doubled their compile
# time for nothing a test checks. -Og compiles a fifth faster than -O1 and,
# optimising still, keeps _FORTIFY_SOURCE meaningful.
function(vantrel_test_flags name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og -g1>)
endfunction()

# The headers nearly every test includes, parsed once per build instead of
# once per test source: one precompiled header that every test binary reuses.
# It is made with the tests' own flags and definitions, so the compiler takes
# it for each of them; with the test flags above it halves a test's compile.
function(vantrel_test_pch)
  if(NOT VANTREL_TEST_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/vantrel_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The test binaries' shared precompiled header.\n")
  add_library(vantrel_test_pch OBJECT ${src})
  target_link_libraries(vantrel_test_pch PRIVATE GTest::gtest fmt::fmt)
  vantrel_test_definitions(vantrel_test_pch)
  vantrel_test_flags(vantrel_test_pch)
  target_precompile_headers(vantrel_test_pch PRIVATE
    <gtest/gtest.h> <fmt/format.h>
    <atomic> <chrono> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <sstream> <string> <string_view> <thread> <utility> <vector> <expected>)
endfunction()

function(vantrel_test_definitions name)
  target_compile_definitions(${name} PRIVATE
    VANTREL_BINARY="$<TARGET_FILE:vantrel>"
    VANTRELCTL_BINARY="$<TARGET_FILE:vantrelctl>"
    VANTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# vantrel_test(name SOURCES ... DEPS ... [LABELS label] [SYSTEM_PATHS]
#              [SINGLE_THREADED] [COST seconds]): one GoogleTest binary, its
# cases registered with CTest when the tests run. COST, about the seconds of
# its longest case, lets CTest start the binary's cases first: a fresh build
# tree has no timings of its own, and a long case started last is a run's
# tail with the other jobs idle. A SINGLE_THREADED binary starts no thread and
# runs no program that does, so ThreadSanitizer has nothing to watch in it:
# the ThreadSanitizer build leaves it out (check with
# `strace -f -e trace=clone,clone3 <binary>`: no CLONE_THREAD).
function(vantrel_test name)
  cmake_parse_arguments(ARG "SYSTEM_PATHS;SINGLE_THREADED" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ARG_SINGLE_THREADED AND VANTREL_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A binary's sources compile as one: its headers are parsed and its
  # templates instantiated once, not once per source.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vantrel_test_definitions(${name})
  vantrel_test_flags(${name})
  if(VANTREL_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM vantrel_test_pch)
  endif()
  # An empty value would shift the pairs after it: only the ones given.
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SYSTEM_PATHS)
    list(APPEND props RESOURCE_LOCK ${VANTREL_SYSTEM_PATHS_LOCK})
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 ${props})
endfunction()

# vantrel_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target.
function(vantrel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()
