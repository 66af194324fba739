# The version-control stamp of the source tree (commit, its time, whether the
# tree has changes) is read at every build, not when CMake configures: a
# build directory configured before later commits still reports the commit
# it was built from. The script below rewrites the stamp header only when the
# stamp changed, so nothing recompiles needlessly.
#
# kestrov_build_stamp(OUTPUT <header>) adds the target kestrov_build_stamp
# that writes <header> with KESTROV_VCS_REVISION, KESTROV_VCS_TIME and
# KESTROV_VCS_MODIFIED (all empty outside a git checkout).
set(KESTROV_STAMP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WriteBuildStamp.cmake)
function(kestrov_build_stamp)
  cmake_parse_arguments(S "" "OUTPUT" "" ${ARGN})
  find_package(Git QUIET)
  add_custom_target(kestrov_build_stamp
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${S_OUTPUT}
            -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -P ${KESTROV_STAMP_SCRIPT}
    BYPRODUCTS ${S_OUTPUT}
    COMMENT "" VERBATIM)
endfunction()
