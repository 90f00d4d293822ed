# One static library per product folder, each seeing only the headers of the
# folders below it. A folder's include root is a directory of its own in the
# build tree that holds links to the folders it may use and nothing else, so
# `#include "service/Keylock.h"` from hardware/ fails to compile instead of
# quietly building a circle. The source tree itself is on no product
# library's include path. An include with a ".." component (which the
# compiler would resolve against the including file's directory, past the
# root) fails the build too: before the folder compiles, a check of its
# files (KeylockIncludeCheck.cmake) refuses it.
#
#   keylock_layer(NAME [SOURCE_DIR dir] [EXCLUDE_FROM_ALL] [USES lower-folder...])
#
# builds keylock_NAME from NAME/*.cpp (an INTERFACE library when the folder
# has no sources), linking keylock_<each lower folder>. SOURCE_DIR takes the
# folder from elsewhere (the layering's own test fixtures); EXCLUDE_FROM_ALL
# leaves the library out of the default build.
function(keylock_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 _l "EXCLUDE_FROM_ALL" "SOURCE_DIR" "USES")
  set(_folder ${CMAKE_SOURCE_DIR}/${name})
  if(_l_SOURCE_DIR)
    set(_folder ${_l_SOURCE_DIR})
  endif()
  set(_root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${_root})
  foreach(_dir IN LISTS _l_USES)
    if(NOT EXISTS ${_root}/${_dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${_dir} ${_root}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  if(NOT EXISTS ${_root}/${name})
    file(CREATE_LINK ${_folder} ${_root}/${name} SYMBOLIC)
  endif()

  set(_target keylock_${name})
  set(_all "")
  if(_l_EXCLUDE_FROM_ALL)
    set(_all EXCLUDE_FROM_ALL)
  endif()
  file(GLOB_RECURSE _checked CONFIGURE_DEPENDS ${_folder}/*.h ${_folder}/*.hpp ${_folder}/*.c ${_folder}/*.cpp
    ${_folder}/*.inc)
  set(_stamp ${CMAKE_BINARY_DIR}/layers/${name}.includes-checked)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${_folder} -DSTAMP=${_stamp} -P ${CMAKE_SOURCE_DIR}/cmake/KeylockIncludeCheck.cmake
    DEPENDS ${_checked} ${CMAKE_SOURCE_DIR}/cmake/KeylockIncludeCheck.cmake
    COMMENT "Checking the includes of ${name}/" VERBATIM)
  add_custom_target(${_target}_includes DEPENDS ${_stamp})

  file(GLOB _sources CONFIGURE_DEPENDS ${_folder}/*.cpp)
  if(_sources)
    add_library(${_target} STATIC ${_all} ${_sources})
    target_compile_options(${_target} PRIVATE ${KEYLOCK_STRICT})
    set(_scope PUBLIC)
  else()
    add_library(${_target} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${_target} ${_scope} $<BUILD_INTERFACE:${_root}>)
  target_link_libraries(${_target} ${_scope} mfclite ${KEYLOCK_WIN_LIBS})
  add_dependencies(${_target} ${_target}_includes)
  foreach(_dep IN LISTS _l_USES)
    target_link_libraries(${_target} ${_scope} keylock_${_dep})
  endforeach()
endfunction()
