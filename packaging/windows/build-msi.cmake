# Makes OUTPUT (KeylockSO-<VERSION>-<ARCH>.msi) from WXS with wixl, when any
# file it is made of is newer than it. Run by the msi target of a Windows
# build (packaging/windows/CMakeLists.txt):
#
#   cmake -DARCH=x64|x86 -DVERSION=1.4.301 -DWXS=... -DRELEASE_DIR=...
#         [-DRELEASE_DIR_X86=...] -DOUTPUT=... [-DPROGID=... -DCLSID=... -DDEVICE_ROOT=...]
#         -DFILE_VERSION=1.4.301.0 [-DSIGN="osslsigncode;sign;..."] -P build-msi.cmake
#
# FILE_VERSION is the version resource of the package's images, which wixl
# leaves out of the File table: msibuild (msitools) writes it afterwards, so
# that the installer compares versions when it replaces a file. SIGN, when
# given, is the signing command without -in/-out; the package is signed last.
#
# Without wixl, or for x64 without the x86 release folder, it says why, takes
# away a package that would be stale, and ends without error: the package is
# then "not built", and the steps that install it say so.
foreach(var ARCH VERSION WXS RELEASE_DIR OUTPUT PROGID CLSID DEVICE_ROOT FILE_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build-msi: ${var} is not set")
  endif()
endforeach()

set(inputs ${WXS} ${CMAKE_CURRENT_LIST_FILE})
foreach(f KeylockSO.dll keylock.exe KeylockSetup.exe gpd.sys README.txt LICENSE)
  list(APPEND inputs ${RELEASE_DIR}/${f})
endforeach()
if(ARCH STREQUAL "x64")
  if(NOT DEFINED RELEASE_DIR_X86)
    message(FATAL_ERROR "build-msi: RELEASE_DIR_X86 is not set")
  endif()
  list(APPEND inputs ${RELEASE_DIR_X86}/KeylockSO.dll)
endif()

function(not_built why)
  file(REMOVE ${OUTPUT})
  get_filename_component(name ${OUTPUT} NAME)
  message(STATUS "${name} not built: ${why}")
endfunction()

find_program(WIXL wixl)
if(NOT WIXL)
  not_built("no wixl (Debian package wixl)")
  return()
endif()
find_program(MSIBUILD msibuild)
if(NOT MSIBUILD)
  not_built("no msibuild (Debian package msitools)")
  return()
endif()
foreach(f IN LISTS inputs)
  if(NOT EXISTS ${f})
    if(ARCH STREQUAL "x64" AND f STREQUAL "${RELEASE_DIR_X86}/KeylockSO.dll")
      not_built("the x64 package carries the 32-bit module too: build the mingw32 preset first (${f} is missing)")
    else()
      not_built("${f} is missing")
    endif()
    return()
  endif()
endforeach()

set(stale FALSE)
foreach(f IN LISTS inputs)
  if(${f} IS_NEWER_THAN ${OUTPUT})
    set(stale TRUE)
  endif()
endforeach()
if(NOT stale)
  return()
endif()

# wixl finds File/@Source relative to its working folder (it refuses
# absolute paths), so it runs in the release folder.
set(defines -D Arch=${ARCH} -D Version=${VERSION} -D Files=.
            -D ProgId=${PROGID} -D Clsid=${CLSID} -D DeviceRoot=${DEVICE_ROOT})
if(ARCH STREQUAL "x64")
  file(RELATIVE_PATH files32 ${RELEASE_DIR} ${RELEASE_DIR_X86})
  list(APPEND defines -D Files32=${files32})
endif()
# wixl takes the width from -a (it ignores Package/@Platform).
execute_process(COMMAND ${WIXL} -a ${ARCH} ${defines} -o ${OUTPUT}.tmp ${WXS}
  WORKING_DIRECTORY ${RELEASE_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "build-msi: wixl failed (${rc})\n${out}${err}")
endif()
# The images' versions (and language) in the File table; a versioned file
# has no hash in MsiFileHash, which is for unversioned files only.
set(images KeylockSO.dll keylock.exe KeylockSetup.exe gpd.sys)
if(ARCH STREQUAL "x64")
  list(APPEND images KeylockSO32.dll)
endif()
set(queries "")
foreach(id IN LISTS images)
  list(APPEND queries "UPDATE `File` SET `Version` = '${FILE_VERSION}', `Language` = '1033' WHERE `File` = '${id}'"
                      "DELETE FROM `MsiFileHash` WHERE `File_` = '${id}'")
endforeach()
foreach(query IN LISTS queries)
  execute_process(COMMAND ${MSIBUILD} ${OUTPUT}.tmp -q "${query}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "build-msi: msibuild failed (${rc}) on ${query}\n${out}${err}")
  endif()
endforeach()
if(SIGN)
  execute_process(COMMAND ${SIGN} -in ${OUTPUT}.tmp -out ${OUTPUT}.signed
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE ${OUTPUT}.tmp)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}.signed)
    message(FATAL_ERROR "build-msi: signing failed (${rc})\n${out}${err}")
  endif()
  file(RENAME ${OUTPUT}.signed ${OUTPUT}.tmp)
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(SIZE ${OUTPUT} size)
math(EXPR kib "(${size} + 1023) / 1024")
message(STATUS "${OUTPUT}: ${kib} KiB")
