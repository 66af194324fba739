# Reads the version-control stamp of the source tree at configure time.
# Outside a git checkout all three values stay empty.
set(KESTROV_VCS_REVISION "")
set(KESTROV_VCS_TIME "")
set(KESTROV_VCS_MODIFIED "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE rc
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(KESTROV_VCS_REVISION "${rev}")
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(epoch)
      # The commit time in UTC, RFC 3339.
      execute_process(COMMAND date -u -d @${epoch} +%Y-%m-%dT%H:%M:%SZ
        OUTPUT_VARIABLE t OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE trc)
      if(trc EQUAL 0)
        set(KESTROV_VCS_TIME "${t}")
      endif()
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(dirty)
      set(KESTROV_VCS_MODIFIED "true")
    else()
      set(KESTROV_VCS_MODIFIED "false")
    endif()
  endif()
endif()
