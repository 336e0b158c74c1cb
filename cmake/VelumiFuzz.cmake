# The libFuzzer targets (the harnesses under */fuzz/), built by
# scripts/fuzz.sh with clang 19 into their own build folder.
#
# Only the sources a harness reads through are compiled, and only they carry
# the sanitizer flags: the components stay out of the fuzz build. Sources
# that several harnesses share are compiled once, into a "fuzz part" (a
# static library of a few files, batched like the component libraries).
#
#   velumi_fuzz_part(core SOURCES ${core_sources} LINK velumi-fuzz-base PkgConfig::icu)
#   velumi_fuzz_target(scene-store SOURCES store_fuzz.cpp ../history.cpp PARTS core
#                      SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
#
# Every target is listed in "fuzz-targets.txt" in the build folder (name,
# executable, seed folder, extra libFuzzer options), which fuzz.sh runs.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELUMI_FUZZ needs clang with libFuzzer (scripts/fuzz.sh configures clang 19)")
endif()

# Undefined behaviour aborts like a crash, so that libFuzzer keeps the input.
# (libstdc++'s algorithms call get_temporary_buffer, which clang reports as
# deprecated in C++23.)
set(VELUMI_FUZZ_COMPILE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -gline-tables-only -O1 -Wno-deprecated-declarations)

# velumi_fuzz_part(<name> SOURCES <files...> [LINK <targets...>])
#
# The static library `velumi-fuzz-<name>`, instrumented for the fuzzer.
# LINK names what its sources need (other parts, outside libraries).
function(velumi_fuzz_part name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(part velumi-fuzz-${name})
  add_library(${part} STATIC ${ARG_SOURCES})
  target_include_directories(${part} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${part} PRIVATE ${VELUMI_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer-no-link)
  target_link_libraries(${part} PUBLIC ${ARG_LINK})
  set_target_properties(${part} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 EXCLUDE_FROM_ALL ON)
endfunction()

# velumi_fuzz_target(<name> SOURCES <files...> SEEDS <folder> [PARTS <names...>]
#                    [LINK <targets...>] [OPTIONS <libFuzzer options...>])
#
# The executable `velumi-<name>-fuzz` from the harness and the few sources
# only it needs, linked with the parts it names. OPTIONS are passed to the
# fuzzer on every run (a dictionary, a different memory limit).
function(velumi_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;PARTS;LINK;OPTIONS" ${ARGN})
  set(target velumi-${name}-fuzz)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VELUMI_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  list(TRANSFORM ARG_PARTS PREPEND velumi-fuzz-)
  target_link_libraries(${target} PRIVATE ${ARG_PARTS} ${ARG_LINK})
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT IS_DIRECTORY ${ARG_SEEDS})
    message(FATAL_ERROR "${target}: no seed folder ${ARG_SEEDS}")
  endif()
  string(JOIN " " options ${ARG_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY VELUMI_FUZZ_TARGETS "${target}\t${ARG_SEEDS}\t${options}")
endfunction()

# Writes the list fuzz.sh reads; called once every component is added.
function(velumi_fuzz_write_list)
  get_property(targets GLOBAL PROPERTY VELUMI_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${text}\n")
endfunction()
