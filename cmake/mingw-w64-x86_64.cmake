# Cross-builds for Windows x86-64 with Debian's mingw-w64 (posix threads).
# The libraries come from the prefix that scripts/windows-deps builds, named
# by KESTROV_WIN_DEPS in the environment (the environment also reaches the
# compiler checks CMake runs in scratch projects).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(DEFINED ENV{KESTROV_WIN_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{KESTROV_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{KESTROV_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: one executable, no DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Programs built here run under Wine on the build machine.
find_program(KESTROV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KESTROV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROV_WINE})
endif()
