# velumi_component(<name> DEPS <targets...> [PRIVATE_DEPS <targets...>])
#
# Builds the static library `velumi-<name>` from every .cpp below the current
# directory except those under a `tests/` folder, and, when tests are on, the
# test executable `velumi-<name>-tests` from the .cpp files under `tests/`
# folders, registered with CTest. Sources are globbed so that adding a file
# needs no edit here; CONFIGURE_DEPENDS re-runs the glob at build time.
#
# Tests run as a few processes rather than one per test: every process of a
# component above ml/ loads libtorch (~1.7 s of CPU), which one process per
# test paid hundreds of times. TEST_SHARDS <n> (default 1) splits a suite
# into n CTest tests through GoogleTest's sharding, so slow suites still use
# several cores. ONE_TEST_PROCESS is TEST_SHARDS 1.
#
# DEPS are the only components this one may use: the link graph is the
# dependency order of the project.
function(velumi_component name)
  cmake_parse_arguments(ARG "ONE_TEST_PROCESS" "TEST_SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # fuzz, tools, fakes: built by their own targets (fakes: shared libraries
  # that tests load)
  set(lib_sources ${all_sources})
  velumi_filter_sources(lib_sources EXCLUDE REGEX "(^|/)(fuzz|tools|fakes|tests)/")
  set(test_sources ${all_sources})
  velumi_filter_sources(test_sources INCLUDE REGEX "(^|/)tests/")
  velumi_filter_sources(test_sources EXCLUDE REGEX "(^|/)(fuzz|tools|fakes)/")
  if(NOT lib_sources)
    # A component with no code yet still exists as a library, so that its
    # place in the link order is fixed from the start.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/velumi-${name}-empty.cpp)
    file(WRITE ${empty} "// velumi-${name} has no code yet\n")
    list(APPEND lib_sources ${empty})
  endif()

  set(lib velumi-${name})
  add_library(${lib} STATIC ${lib_sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${lib} PROPERTIES VELUMI_COMPONENT ON)
  velumi_unity_library(${lib})

  if(VELUMI_TESTS AND test_sources)
    set(tests ${lib}-tests)
    add_executable(${tests} ${test_sources})
    target_link_libraries(${tests} PRIVATE ${lib} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${tests} PRIVATE
      VELUMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELUMI_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(NOT ARG_TEST_SHARDS)
      set(ARG_TEST_SHARDS 1)
    endif()
    # Test code is mostly GoogleTest macros: -O1 compiles it in about 60 % of
    # -O2's time and runs it as fast. ml/'s tests keep the library's flags,
    # because they share its precompiled header.
    if(NOT name STREQUAL "ml" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${tests} PRIVATE -O1)
    endif()
    velumi_unity_tests(${tests})
    velumi_add_test_shards(${tests} ${name} ${ARG_TEST_SHARDS})
  endif()
endfunction()

# velumi_unity_library(<library>)
#
# Compiles a library's files in batches of eight: most of a file's compile
# time goes to parsing the headers it shares with its neighbours, so a batch
# costs about half of its files apart. Names at file scope (anonymous
# namespaces included) must therefore be unique within a component.
option(VELUMI_UNITY_LIBS "Compile each library's files in batches" ON)
# 0 puts a whole library in one batch: a build with it shows every name that
# two files of one component define at once.
set(VELUMI_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch in batched library builds")
function(velumi_unity_library library)
  if(VELUMI_UNITY_LIBS)
    set_target_properties(${library} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELUMI_UNITY_BATCH_SIZE})
  endif()
endfunction()

# velumi_unity_tests(<executable>)
#
# Compiles a test executable's files in batches: each test file spends most
# of its compile time parsing GoogleTest and the component's headers, which a
# batch parses once. Names at file scope (anonymous namespaces included) must
# therefore be unique within a test folder.
option(VELUMI_UNITY_TESTS "Compile each test executable's files in batches" ON)
function(velumi_unity_tests executable)
  if(VELUMI_UNITY_TESTS)
    set_target_properties(${executable} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# velumi_add_test_shards(<executable> <label> <n>)
#
# Registers a GoogleTest executable as n CTest tests, each running one
# GoogleTest shard of it. A failing shard's output names the failing tests.
function(velumi_add_test_shards executable label shards)
  if(shards EQUAL 1)
    add_test(NAME ${executable} COMMAND ${executable})
    set_tests_properties(${executable} PROPERTIES LABELS ${label} TIMEOUT 900)
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test_name ${executable}-shard-${index})
    add_test(NAME ${test_name} COMMAND ${executable})
    set_tests_properties(${test_name} PROPERTIES LABELS ${label} TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
