# Writes OUTPUT, a header defining CONFIG_SERVER_REVISION as the checkout's
# `git describe --always --dirty` ("unknown" outside a git checkout). Run at every
# build; the file is rewritten only when the text changes, so nothing is rebuilt for
# an unchanged revision.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" describe --always --dirty
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
set(text "// Generated at build time by cmake/revision.cmake.\n#define CONFIG_SERVER_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
