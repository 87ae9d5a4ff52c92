# cmake -DSOURCE_DIR=... -DOUT=... -P Revision.cmake: writes OUT, a header
# naming the git commit the build is made from ("unknown" outside a
# checkout), only when it changed, so that a build after a commit refreshes
# it and one without recompiles nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR revision STREQUAL "")
  set(revision unknown)
endif()
set(text "// Made by cmake/Revision.cmake at each build.\n#pragma once\n#define VANTREL_REVISION \"${revision}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
