# velumi_filter_sources(<list variable> INCLUDE|EXCLUDE REGEX <regex> [RELATIVE <folder>])
#
# Keeps (INCLUDE) or drops (EXCLUDE) the globbed paths in <list variable>
# whose path relative to <folder> (default: the current source folder)
# matches <regex>. Matching the absolute path would also match the folders
# above the clone: one checked out inside a folder named "tests" or "fuzz"
# would lose every source. The regex sees paths such as "tests/x_test.cpp"
# and "updater/fuzz/y.cpp": anchor folder names with "(^|/)".
function(velumi_filter_sources variable mode)
  cmake_parse_arguments(ARG "" "REGEX;RELATIVE" "" ${ARGN})
  if(NOT mode MATCHES "^(INCLUDE|EXCLUDE)$" OR NOT DEFINED ARG_REGEX OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velumi_filter_sources(<variable> INCLUDE|EXCLUDE REGEX <regex> [RELATIVE <folder>])")
  endif()
  if(NOT ARG_RELATIVE)
    set(ARG_RELATIVE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Read before anything is set here: a local of the same name would hide it.
  set(paths ${${variable}})
  set(filtered "")
  foreach(path IN LISTS paths)
    file(RELATIVE_PATH relative ${ARG_RELATIVE} ${path})
    if(relative MATCHES "${ARG_REGEX}")
      set(matches ON)
    else()
      set(matches OFF)
    endif()
    if((mode STREQUAL "INCLUDE" AND matches) OR (mode STREQUAL "EXCLUDE" AND NOT matches))
      list(APPEND filtered ${path})
    endif()
  endforeach()
  set(${variable} ${filtered} PARENT_SCOPE)
endfunction()
