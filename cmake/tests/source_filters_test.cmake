# cmake -DVELUMI_SOURCE_DIR=<clone> -P source_filters_test.cmake
#
# The source filters of the build keep a clone's files wherever the clone
# lies: velumi_filter_sources over a clone inside folders named "tests" and
# "fuzz", and no glob filtered on absolute paths anywhere in the tree.
include(${CMAKE_CURRENT_LIST_DIR}/../VelumiSources.cmake)

set(failures 0)
function(expect_list what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}:\n  got      ${actual}\n  expected ${expected}")
  endif()
endfunction()

# A clone whose own path holds every folder name the filters look for.
set(clone /home/u/tests/fuzz/testing/tests/multimodal/velumi)
set(shell_files
    ${clone}/shell/shell_bridge.cpp ${clone}/shell/main.cpp ${clone}/shell/updater/updater.cpp
    ${clone}/shell/updater/main_window.cpp ${clone}/shell/tests/shell_bridge_test.cpp
    ${clone}/shell/updater/fuzz/update_texts_fuzz.cpp ${clone}/shell/fuzz/file_calls_fuzz.cpp)
set(CMAKE_CURRENT_SOURCE_DIR ${clone}/shell)
set(kept ${shell_files})
velumi_filter_sources(kept EXCLUDE REGEX "(^|/)(tests|testing|fuzz)/|^main\\.cpp$")
expect_list("shell library" "${kept}"
            "${clone}/shell/shell_bridge.cpp;${clone}/shell/updater/updater.cpp;${clone}/shell/updater/main_window.cpp")
set(kept ${shell_files})
velumi_filter_sources(kept INCLUDE REGEX "(^|/)tests/")
expect_list("shell tests" "${kept}" "${clone}/shell/tests/shell_bridge_test.cpp")

set(app_tests ${clone}/app/tests/store_test.cpp ${clone}/app/tests/multimodal/vision_test.cpp)
set(kept ${app_tests})
velumi_filter_sources(kept INCLUDE REGEX "^tests/multimodal/" RELATIVE ${clone}/app)
expect_list("multimodal tests" "${kept}" "${clone}/app/tests/multimodal/vision_test.cpp")
set(kept ${app_tests})
velumi_filter_sources(kept EXCLUDE REGEX "^tests/multimodal/" RELATIVE ${clone}/app)
expect_list("app tests" "${kept}" "${clone}/app/tests/store_test.cpp")

set(none "")
velumi_filter_sources(none EXCLUDE REGEX "x")
expect_list("an empty list" "${none}" "")

# Every filter of globbed paths goes through velumi_filter_sources: a
# list(FILTER) sees the absolute path.
if(NOT VELUMI_SOURCE_DIR)
  message(FATAL_ERROR "VELUMI_SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE build_files RELATIVE ${VELUMI_SOURCE_DIR} ${VELUMI_SOURCE_DIR}/CMakeLists.txt
     ${VELUMI_SOURCE_DIR}/*/CMakeLists.txt ${VELUMI_SOURCE_DIR}/cmake/*.cmake)
list(FILTER build_files EXCLUDE REGEX "^(build[^/]*|ui/node_modules)/|/tests/")
foreach(build_file IN LISTS build_files)
  file(STRINGS ${VELUMI_SOURCE_DIR}/${build_file} filters REGEX "list\\(FILTER")
  if(filters)
    message(SEND_ERROR "${build_file} filters a list by its paths' full text (use velumi_filter_sources): ${filters}")
  endif()
endforeach()
