# velumi_test_environment_missing(<what is missing and what is left out>)
#
# A program or package the tests need that configuring did not find: the
# tests that need it are left out (or built to skip), which a developer on a
# partial machine wants. Under VELUMI_REQUIRE_TEST_ENVIRONMENT=1 (set by
# scripts/test.sh, on a machine that scripts/setup.sh has set up) leaving a
# test out would pass a run that did not test it, so configuring fails.
function(velumi_test_environment_missing what)
  set(required "$ENV{VELUMI_REQUIRE_TEST_ENVIRONMENT}")
  if(required AND NOT required STREQUAL "0")
    message(FATAL_ERROR "${what}\n(VELUMI_REQUIRE_TEST_ENVIRONMENT is set: run scripts/setup.sh, "
                        "which installs everything the tests use)")
  endif()
  message(STATUS "${what}")
endfunction()
