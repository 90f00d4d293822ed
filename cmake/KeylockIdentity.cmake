# The service object's identities as the product's sources define them, for
# the build's own files (version resources, the installer): the ProgID and the
# OPOS device key root from opos/Opos.h, the CLSID from com/KeylockIds.h
# (whose registry forms and wide ProgID must agree with them: checked here).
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

set(_ids ${CMAKE_SOURCE_DIR}/com/KeylockIds.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ids} ${CMAKE_SOURCE_DIR}/opos/Opos.h)

# The registry form of the GUID initialiser NAME in com/KeylockIds.h.
function(_keylock_guid_text name out_var)
  file(STRINGS ${_ids} _line REGEX "^#define ${name} ")
  string(REGEX MATCHALL "0x[0-9A-Fa-f]+" _numbers "${_line}")
  list(LENGTH _numbers _count)
  if(NOT _count EQUAL 11)
    message(FATAL_ERROR "com/KeylockIds.h: ${name} is not in the form {0x..., 0x..., 0x..., {0x.., ...}}")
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
  set(${out_var} "{${_d1}-${_d2}-${_d3}-${_d4}-${_d5}}" PARENT_SCOPE)
endfunction()

_keylock_guid_text(KEYLOCK_CLSID_INIT KEYLOCK_CLSID_TEXT)
_keylock_guid_text(KEYLOCK_IID_INIT _iid)
# The header's own texts for clients must say the same.
_keylock_define_text(${_ids} KEYLOCK_CLSID_TEXT _header_clsid)
_keylock_define_text(${_ids} KEYLOCK_IID_TEXT _header_iid)
_keylock_define_text(${_ids} KEYLOCK_PROGID _header_progid)
file(STRINGS ${_ids} _wide REGEX "^#define KEYLOCK_PROGID_W L\"")
if(NOT _header_clsid STREQUAL KEYLOCK_CLSID_TEXT OR NOT _header_iid STREQUAL _iid
   OR NOT _header_progid STREQUAL KEYLOCK_PROGID_TEXT
   OR NOT _wide STREQUAL "#define KEYLOCK_PROGID_W L\"${KEYLOCK_PROGID_TEXT}\"")
  message(FATAL_ERROR "com/KeylockIds.h: its texts (${_header_clsid}, ${_header_iid}, ${_header_progid}, ${_wide}) "
    "do not match its initialisers (${KEYLOCK_CLSID_TEXT}, ${_iid}) and opos/Opos.h (${KEYLOCK_PROGID_TEXT})")
endif()
