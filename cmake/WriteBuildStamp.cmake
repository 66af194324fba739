# cmake -DSOURCE_DIR=… -DOUTPUT=… [-DGIT_EXECUTABLE=…] -P WriteBuildStamp.cmake
# Writes the stamp header OUTPUT for the tree at SOURCE_DIR, leaving the file
# untouched when its content would not change.
set(revision "")
set(time "")
set(modified "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(revision "${rev}")
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(epoch)
      # The commit time in UTC, RFC 3339.
      execute_process(COMMAND date -u -d @${epoch} +%Y-%m-%dT%H:%M:%SZ
        OUTPUT_VARIABLE t OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE trc)
      if(trc EQUAL 0)
        set(time "${t}")
      endif()
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(dirty)
      set(modified "true")
    else()
      set(modified "false")
    endif()
  endif()
endif()
set(content "// Written at build time from the version-control state.
#pragma once
#define KESTROV_VCS_REVISION \"${revision}\"
#define KESTROV_VCS_TIME \"${time}\"
#define KESTROV_VCS_MODIFIED \"${modified}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
