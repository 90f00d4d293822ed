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
foreach(f KeylockSO.dll keylock.exe KeylockSetup.exe gpd.sys KeylockInstallActions.dll README.txt LICENSE)
  list(APPEND inputs ${RELEASE_DIR}/${f})
endforeach()
if(ARCH STREQUAL "x64")
  if(NOT DEFINED RELEASE_DIR_X86)
    message(FATAL_ERROR "build-msi: RELEASE_DIR_X86 is not set")
  endif()
  list(APPEND inputs ${RELEASE_DIR_X86}/KeylockSO.dll ${RELEASE_DIR_X86}/keylock.exe)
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
find_program(MSIINFO msiinfo)
if(NOT MSIBUILD OR NOT MSIINFO)
  not_built("no msibuild or msiinfo (Debian package msitools)")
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

# One SQL statement on the package, which is thrown away when it fails.
function(msi_query query)
  execute_process(COMMAND ${MSIBUILD} ${OUTPUT}.tmp -q "${query}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "build-msi: msibuild failed (${rc}) on ${query}\n${out}${err}")
  endif()
endfunction()
function(msi_table_value table pattern out_var)
  execute_process(COMMAND ${MSIINFO} export ${OUTPUT}.tmp ${table} OUTPUT_VARIABLE rows RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT rows MATCHES "${pattern}")
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "build-msi: the package's ${table} table has no row matching ${pattern}")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# What wixl cannot write (KeylockSO.wxs names each): the search for the
# installed Driver component, the condition that installs that feature then,
# the secure properties, and the same version counting as an upgrade (its
# package replaces the installed one instead of going beside it).
msi_table_value(Component "\nDriver\t({[-0-9A-F]+})\t" driver_guid)
msi_table_value(Property "\nUpgradeCode\t({[-0-9A-F]+})" upgrade_code)
msi_query("CREATE TABLE `CompLocator` (`Signature_` CHAR(72) NOT NULL, `ComponentId` CHAR(38) NOT NULL, `Type` SHORT PRIMARY KEY `Signature_`)")
msi_query("INSERT INTO `CompLocator` (`Signature_`, `ComponentId`, `Type`) VALUES ('InstalledDriver', '${driver_guid}', 1)")
msi_query("INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('INSTALLED_DRIVER', 'InstalledDriver')")
msi_query("CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)")
msi_query("INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('Driver', 1, 'INSTALLED_DRIVER AND NOT Installed')")
msi_query("UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;DEVICE;POLLINTERVAL' WHERE `Property` = 'SecureCustomProperties'")
# RemoveFilesAtRestart as a commit action, which wixl writes as an immediate
# one: a DLL from the Binary table (1), return ignored (0x40), commit
# (0x200 with 0x400, in the script), not impersonated (0x800).
msi_query("UPDATE `CustomAction` SET `Type` = 3649 WHERE `Action` = 'RemoveFilesAtRestart'")
# Attributes: migrate features (1), VersionMax inclusive (0x200).
msi_query("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
msi_query("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")

# The images' versions (and language) in the File table; a versioned file
# has no hash in MsiFileHash, which is for unversioned files only.
set(images KeylockSO.dll keylock.exe KeylockSetup.exe gpd.sys)
if(ARCH STREQUAL "x64")
  list(APPEND images KeylockSO32.dll keylock32.exe)
endif()
foreach(id IN LISTS images)
  msi_query("UPDATE `File` SET `Version` = '${FILE_VERSION}', `Language` = '1033' WHERE `File` = '${id}'")
  msi_query("DELETE FROM `MsiFileHash` WHERE `File_` = '${id}'")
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
