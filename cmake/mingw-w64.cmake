# Cross build for Windows x64 with Debian's mingw-w64 (GCC, posix thread model:
# the win32 model has no std::thread or std::mutex). Every program is linked
# statically, so nothing but the .exe has to travel to the branch machine.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DLINKHUB_WIN_DEPS=DIR
#
# LINKHUB_WIN_DEPS is the prefix scripts/windows-deps installed the static
# libraries into (curl, libzip, Connector/C, GoogleTest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LINKHUB_WIN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${LINKHUB_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINKHUB_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${LINKHUB_WIN_TRIPLE}-windres)
set(CMAKE_AR     /usr/bin/${LINKHUB_WIN_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${LINKHUB_WIN_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT LINKHUB_WIN_DEPS AND DEFINED ENV{LINKHUB_WIN_DEPS})
  set(LINKHUB_WIN_DEPS $ENV{LINKHUB_WIN_DEPS})
endif()
set(LINKHUB_WIN_DEPS "${LINKHUB_WIN_DEPS}" CACHE PATH "Prefix of the static Windows libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINKHUB_WIN_DEPS)

# Look for libraries and headers in the cross sysroot and our prefix only, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${LINKHUB_WIN_TRIPLE} ${LINKHUB_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (gtest discovery, ctest) run under Wine. The wrapper keeps the
# Wine session's helpers off ctest's pipes.
get_filename_component(_linkhub_tc_dir "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_linkhub_tc_dir}/../scripts/windows/wine-run")
