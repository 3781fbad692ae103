# Cross-compiling ferry for 64-bit Windows with Debian's MinGW-w64 (the
# posix thread model, g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries and headers are looked for only under the MinGW root (zlib from
# libz-mingw-w64-dev), programs on the build machine. Where wine is found,
# it runs the test executables (CMAKE_CROSSCOMPILING_EMULATOR), so ctest
# works in the cross build too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FERRY_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${FERRY_MINGW_PREFIX}-gcc-posix ${FERRY_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${FERRY_MINGW_PREFIX}-g++-posix ${FERRY_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FERRY_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FERRY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(FERRY_WINE NAMES wine wine64)
if(FERRY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FERRY_WINE})
endif()
