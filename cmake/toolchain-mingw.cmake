# Cross-build for Windows with MinGW-w64, either width: KEYLOCK_MINGW_ARCH
# (a cache variable, set by the mingw64 and mingw32 presets) is x86_64 for
# 64-bit (Debian: g++-mingw-w64-x86-64) or i686 for 32-bit
# (g++-mingw-w64-i686); the two builds differ only in that prefix.
# The posix thread model gives std::thread/std::mutex to the tests; the
# product itself uses only the Win32 thread and sync calls.
set(KEYLOCK_MINGW_ARCH x86_64 CACHE STRING "MinGW-w64 target: x86_64 (64-bit) or i686 (32-bit)")
set_property(CACHE KEYLOCK_MINGW_ARCH PROPERTY STRINGS x86_64 i686)
if(KEYLOCK_MINGW_ARCH STREQUAL "x86_64")
  set(_keylock_wine_width 64)
elseif(KEYLOCK_MINGW_ARCH STREQUAL "i686")
  set(_keylock_wine_width 32)
else()
  message(FATAL_ERROR "KEYLOCK_MINGW_ARCH must be x86_64 or i686, not '${KEYLOCK_MINGW_ARCH}'")
endif()
# try_compile projects read this file again: they get the width too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYLOCK_MINGW_ARCH)

set(_keylock_triple ${KEYLOCK_MINGW_ARCH}-w64-mingw32)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KEYLOCK_MINGW_ARCH})
set(CMAKE_C_COMPILER ${_keylock_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_keylock_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_keylock_triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_keylock_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static runtime so the DLLs and programs run under Wine without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Cross-built programs run under Wine (CTest, gtest_discover_tests): the
# tests' programs, the module's clients and Wine's own regsvr32 and cscript.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${_keylock_wine_width})
endif()
