# One static library per product folder, each seeing only the headers of the
# folders below it. A folder's include root is a directory of its own in the
# build tree that holds links to the folders it may use and nothing else, so
# `#include "service/Keylock.h"` from hardware/ fails to compile instead of
# quietly building a circle. The source tree itself is on no product
# library's include path.
#
#   keylock_layer(NAME [USES lower-folder...])
#
# builds keylock_NAME from NAME/*.cpp (an INTERFACE library when the folder
# has no sources), linking keylock_<each lower folder>.
function(keylock_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 _l "" "" "USES")
  set(_root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${_root})
  foreach(_dir IN LISTS _l_USES name)
    if(NOT EXISTS ${_root}/${_dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${_dir} ${_root}/${_dir} SYMBOLIC)
    endif()
  endforeach()

  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  set(_target keylock_${name})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_compile_options(${_target} PRIVATE ${KEYLOCK_STRICT})
    set(_scope PUBLIC)
  else()
    add_library(${_target} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${_target} ${_scope} $<BUILD_INTERFACE:${_root}>)
  target_link_libraries(${_target} ${_scope} mfclite ${KEYLOCK_WIN_LIBS})
  foreach(_dep IN LISTS _l_USES)
    target_link_libraries(${_target} ${_scope} keylock_${_dep})
  endforeach()
endfunction()
