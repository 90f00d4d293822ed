# What the Windows builds ship: version information in each binary, stripped
# copies with their debug information beside them, and the files that explain
# them, all in one release folder per width (KEYLOCK_RELEASE_DIR).

# The texts every version resource carries; the numbers are PROJECT_VERSION.
set(KEYLOCK_COMPANY "Varnok")
set(KEYLOCK_PRODUCT "Varnok OPOS Keylock Service Object")
set(KEYLOCK_COPYRIGHT "Copyright (C) 2026 Varnok")

# keylock_version_rc(OUT_VAR FILENAME DESCRIPTION TYPE)
# Writes the version resource script of the binary FILENAME ("KeylockSO.dll")
# into the build tree and sets OUT_VAR to its path. TYPE is APP, DLL or DRV.
function(keylock_version_rc out_var filename description type)
  get_filename_component(KEYLOCK_RC_INTERNAL ${filename} NAME_WE)
  set(KEYLOCK_RC_FILENAME ${filename})
  set(KEYLOCK_RC_DESCRIPTION ${description})
  set(KEYLOCK_RC_FILETYPE VFT_${type})
  # A driver names its kind; other files have no subtype.
  if(type STREQUAL "DRV")
    set(KEYLOCK_RC_FILESUBTYPE VFT2_DRV_SYSTEM)
  else()
    set(KEYLOCK_RC_FILESUBTYPE VFT2_UNKNOWN)
  endif()
  set(_rc ${CMAKE_BINARY_DIR}/versioninfo/${KEYLOCK_RC_INTERNAL}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${_rc} @ONLY)
  set(${out_var} ${_rc} PARENT_SCOPE)
endfunction()
