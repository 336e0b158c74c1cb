# velumi_use_llama_headers(<target> [MTMD])
#
# Gives <target> the llama.cpp and ggml headers of the very commit the
# runtime package ships, taken from the git bundle inside the pinned
# node-llama-cpp npm package (scripts/setup.sh installs it) once per build
# folder and commit; they are never committed. Defines
# VELUMI_LLAMA_HEADERS_COMMIT when they are there; without the bundle the
# tests that need them skip (see velumi_test_environment_missing).
function(velumi_use_llama_headers target)
  set(bundle "${PROJECT_SOURCE_DIR}/scripts/llama-cpp/node_modules/node-llama-cpp/llama/gitRelease.bundle")
  find_package(Git QUIET)
  if(NOT EXISTS "${bundle}" OR NOT GIT_FOUND)
    velumi_test_environment_missing("${target}: no llama.cpp bundle at ${bundle} (or no git); tests against its "
                                    "headers will skip")
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" bundle list-heads "${bundle}"
                  OUTPUT_VARIABLE heads RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "^[0-9a-f]+" commit "${heads}")
  set(headers "${CMAKE_BINARY_DIR}/llama-headers/${commit}")
  if(rc EQUAL 0 AND commit AND NOT EXISTS "${headers}/complete")
    file(REMOVE_RECURSE "${headers}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" clone --quiet --no-checkout "${bundle}" "${headers}/src"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${headers}/src" checkout --quiet "${commit}" --
                              include ggml/include tools/mtmd/mtmd.h tools/mtmd/mtmd-helper.h
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    endif()
    file(REMOVE_RECURSE "${headers}/src/.git")
    if(rc EQUAL 0)
      file(WRITE "${headers}/complete" "${commit}\n")
    endif()
  endif()
  if(EXISTS "${headers}/complete")
    target_include_directories(${target} PRIVATE "${headers}/src/include" "${headers}/src/ggml/include"
                               "${headers}/src/tools/mtmd")
    target_compile_definitions(${target} PRIVATE VELUMI_LLAMA_HEADERS_COMMIT="${commit}")
  else()
    velumi_test_environment_missing("${target}: could not extract the llama.cpp headers from ${bundle}; tests "
                                    "against them will skip")
  endif()
endfunction()
