# The service object's identities as the product's sources define them, for
# the build's own files (version resources, the installer): the ProgID and the
# OPOS device key root from opos/Opos.h, the CLSID from com/KeylockGuids.cpp.
#   KEYLOCK_PROGID_TEXT        ZOROPOS.RIZEZ232.SO
#   KEYLOCK_DEVICE_ROOT_TEXT   SOFTWARE\OLEforRetail\ServiceOPOS\Keylock
#   KEYLOCK_CLSID_TEXT         {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
function(_keylock_define_text header name out_var)
  file(STRINGS ${header} _line REGEX "^#define ${name} \"")
  if(NOT _line MATCHES "^#define ${name} \"([^\"]+)\"")
    message(FATAL_ERROR "${header}: no #define ${name} \"...\"")
  endif()
  # C string escapes: \\ stands for one backslash.
  string(REPLACE "\\\\" "\\" _text "${CMAKE_MATCH_1}")
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

_keylock_define_text(${CMAKE_SOURCE_DIR}/opos/Opos.h KEYLOCK_PROGID KEYLOCK_PROGID_TEXT)
_keylock_define_text(${CMAKE_SOURCE_DIR}/opos/Opos.h OPOS_KEYLOCK_REGISTRY_ROOT KEYLOCK_DEVICE_ROOT_TEXT)

file(STRINGS ${CMAKE_SOURCE_DIR}/com/KeylockGuids.cpp _line REGEX "^const CLSID CLSID_Keylock = ")
string(REGEX MATCHALL "0x[0-9A-Fa-f]+" _numbers "${_line}")
list(LENGTH _numbers _count)
if(NOT _count EQUAL 11)
  message(FATAL_ERROR "com/KeylockGuids.cpp: CLSID_Keylock is not in the form {0x..., 0x..., 0x..., {0x.., ...}}")
endif()
# Registry form: fixed widths, upper-case digits.
set(_parts "")
set(_i 0)
foreach(_number IN LISTS _numbers)
  if(_i EQUAL 0)
    set(_width 8)
  elseif(_i LESS_EQUAL 2)
    set(_width 4)
  else()
    set(_width 2)
  endif()
  string(SUBSTRING "${_number}" 2 -1 _digits)
  string(TOUPPER "${_digits}" _digits)
  string(LENGTH "${_digits}" _n)
  while(_n LESS _width)
    string(PREPEND _digits 0)
    math(EXPR _n "${_n} + 1")
  endwhile()
  list(APPEND _parts ${_digits})
  math(EXPR _i "${_i} + 1")
endforeach()
list(GET _parts 0 _d1)
list(GET _parts 1 _d2)
list(GET _parts 2 _d3)
list(SUBLIST _parts 3 2 _d4)
list(SUBLIST _parts 5 6 _d5)
string(REPLACE ";" "" _d4 "${_d4}")
string(REPLACE ";" "" _d5 "${_d5}")
set(KEYLOCK_CLSID_TEXT "{${_d1}-${_d2}-${_d3}-${_d4}-${_d5}}")
