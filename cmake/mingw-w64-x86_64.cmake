# Cross-compiles for Windows x86-64 with Debian's mingw-w64 GCC (posix threads).
#
# The libraries built by scripts/windows-deps live in a prefix of their own;
# give it as -DZENTIQ_WINDOWS_DEPS_PREFIX=DIR or in the environment variable of
# the same name. Programs (code generators, interpreters) are always the build
# machine's; libraries, headers and CMake packages only ever come from the
# mingw-w64 sysroot or that prefix, never from the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTIQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTIQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTIQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTIQ_MINGW_TRIPLE}-windres)

# try_compile projects get the prefix too.
if(NOT DEFINED ZENTIQ_WINDOWS_DEPS_PREFIX AND DEFINED ENV{ZENTIQ_WINDOWS_DEPS_PREFIX})
  set(ZENTIQ_WINDOWS_DEPS_PREFIX "$ENV{ZENTIQ_WINDOWS_DEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTIQ_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENTIQ_MINGW_TRIPLE})
if(ZENTIQ_WINDOWS_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ZENTIQ_WINDOWS_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built by a project run under wine on this machine.
find_program(ZENTIQ_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZENTIQ_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZENTIQ_WINE64}")
endif()
