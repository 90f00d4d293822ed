# The 64-bit width of cmake/toolchain-mingw.cmake, for build trees that were
# first configured with this file: CMake keeps including the toolchain file a
# tree was made with, so removing it would break them. New trees get the one
# file from the presets.
set(KEYLOCK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
