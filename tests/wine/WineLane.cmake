# What every test under Wine shares. Included by tests/CMakeLists.txt in a
# Windows build, before the test programs; the lane runs when the build's
# programs run through cmake/wine-run.sh (CMAKE_CROSSCOMPILING_EMULATOR, set
# by the MinGW toolchain files): KEYLOCK_WINE_LANE. The lane's own steps, and
# how to add a test, are in tests/wine/CMakeLists.txt.
set(KEYLOCK_WINE_LANE OFF)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(KEYLOCK_WINE_LANE ON)
endif()

# The names the module registers, read from the header it is built with
# (cmake/KeylockIdentity.cmake), so the lane checks the product's own values:
# the ProgID, and the key under which each OPOS keylock device has its entry.
set(KEYLOCK_PROGID "${KEYLOCK_PROGID_TEXT}")
set(KEYLOCK_DEVICE_ROOT "HKLM\\${KEYLOCK_DEVICE_ROOT_TEXT}")

# The kernel service that the driver stand-in runs as, named where the
# lane installs it.
file(STRINGS ${CMAKE_SOURCE_DIR}/platform/gpd/install-under-wine.sh _gpd_service REGEX "^service=")
string(REGEX REPLACE "^service=" "" KEYLOCK_GPD_SERVICE "${_gpd_service}")
if(NOT KEYLOCK_GPD_SERVICE MATCHES "^[A-Za-z0-9_]+$")
  message(FATAL_ERROR "platform/gpd/install-under-wine.sh: no service=NAME line")
endif()

# One prefix per build, in the build folder: 64-bit for mingw64, a
# WINEARCH=win32 one for mingw32.
math(EXPR KEYLOCK_WINE_WIDTH "${CMAKE_SIZEOF_VOID_P} * 8")
set(KEYLOCK_WINE_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})
set(KEYLOCK_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(KEYLOCK_WINE_PREFIX ${KEYLOCK_WINE_DIR}/prefix)
set(KEYLOCK_WINE_STEP ${CMAKE_CURRENT_LIST_DIR}/lane-step.sh ${KEYLOCK_WINE_WIDTH})

# keylock_windows_path(VAR PATH): PATH on this machine as the prefix's
# Windows programs name it (drive Z: is the root; lane-step.sh setup checks).
function(keylock_windows_path var path)
  string(REPLACE "/" "\\" _path "${path}")
  set(${var} "Z:${_path}" PARENT_SCOPE)
endfunction()

# _wine_needs(PREFIX NEEDS...): the properties of a test under Wine, as
# PREFIX_FIXTURES, PREFIX_LOCKS, PREFIX_DEPENDS, PREFIX_LABELS and
# PREFIX_ENVIRONMENT (a test that needs the driver names its service, so
# that wine-run.sh says so when it is not running). Every one
# runs in the lane's prefix, after the driver's installation (which restarts
# the prefix's server). The needs are described in tests/wine/CMakeLists.txt.
function(_wine_needs out)
  set(fixtures wine_prefix)
  set(locks "")
  set(depends wine.driver)
  set(labels wine)
  set(environment "")
  foreach(need IN LISTS ARGN)
    if(need STREQUAL "driver")
      list(APPEND fixtures wine_driver)
      list(APPEND locks wine_key)
      list(APPEND environment "KEYLOCK_WINE_DRIVER=${KEYLOCK_GPD_SERVICE}")
    elseif(need STREQUAL "module")
      list(APPEND fixtures wine_module)
    elseif(need STREQUAL "classes")
      list(APPEND fixtures wine_classes)
      list(APPEND locks wine_classes)
    elseif(need STREQUAL "registers")
      list(APPEND fixtures wine_classes)
      list(APPEND locks wine_classes)
      list(APPEND depends wine.keylock.unregister)
    elseif(need STREQUAL "no-driver")
      list(APPEND depends wine.driver.stop)
      list(APPEND locks wine_no_driver)
    else()
      message(FATAL_ERROR "Wine test: unknown need '${need}' (driver, module, classes, registers, no-driver)")
    endif()
    list(APPEND labels ${need})
  endforeach()
  foreach(kind fixtures locks depends labels environment)
    set(${out}_${kind} "${${kind}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Environment and bounds of every test under Wine: wine-run.sh ends a
# program after 600 s with a message (a GoogleTest case after 170 s, as
# natively a case has 180 s); CTest's bound is a little later.
set(_wine_environment "KEYLOCK_WINE_PREFIX=${KEYLOCK_WINE_PREFIX}")
set(_wine_timeout 630)
set(_wine_case_environment "KEYLOCK_WINE_PREFIX=${KEYLOCK_WINE_PREFIX};KEYLOCK_WINE_TIMEOUT=170")
set(_wine_case_timeout 180)

# wine_test(NAME name [NEEDS need...] [PASS regex] COMMAND command [arg...])
# One test in the lane's prefix; see tests/wine/CMakeLists.txt.
function(wine_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;PASS" "NEEDS;COMMAND")
  if(NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "wine_test: NAME and COMMAND are required")
  endif()
  _wine_needs(_n ${arg_NEEDS})
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES
    FIXTURES_REQUIRED "${_n_fixtures}" DEPENDS "${_n_depends}" LABELS "${_n_labels}"
    ENVIRONMENT "${_wine_environment};${_n_environment}" TIMEOUT ${_wine_timeout})
  if(_n_locks)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK "${_n_locks}")
  endif()
  if(DEFINED arg_PASS)
    # The output must match, and a non-zero exit still fails: wine-run.sh
    # reports it (CTest itself ignores the exit status once a pass
    # expression is set).
    set_tests_properties(${arg_NAME} PROPERTIES PASS_REGULAR_EXPRESSION "${arg_PASS}"
      FAIL_REGULAR_EXPRESSION "wine-run: .* (exited with status|did not end within)")
  endif()
endfunction()

# wine_test_cases(TARGET [NEEDS need...] [TEST_FILTER filter]
#                  [TEST_SUFFIX suffix]): the GoogleTest cases of a
# cross-built test program, each its own CTest test (Suite.Case) that runs
# under Wine. They are listed when CTest starts (PRE_TEST), in the scratch
# prefix of wine-run.sh, so listing needs neither the lane's prefix nor a
# prefix at build time. TEST_FILTER picks the cases (a --gtest_filter), for
# a program whose cases have different needs; TEST_SUFFIX names a second run
# of cases that are already listed.
function(wine_test_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_FILTER;TEST_SUFFIX" "NEEDS")
  _wine_needs(_n ${arg_NEEDS})
  get_property(_count GLOBAL PROPERTY _wine_test_cases_count)
  math(EXPR _count "${_count} + 1")
  set_property(GLOBAL PROPERTY _wine_test_cases_count ${_count})
  set(_list wine_cases_${_count})
  set(_filter)
  if(arg_TEST_FILTER)
    set(_filter TEST_FILTER "${arg_TEST_FILTER}")
  endif()
  if(arg_TEST_SUFFIX)
    list(APPEND _filter TEST_SUFFIX "${arg_TEST_SUFFIX}")
  endif()
  gtest_discover_tests(${target} ${_filter} TEST_LIST ${_list}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT ${_wine_case_timeout})
  # The properties whose values are lists are set by a file of our own that
  # CTest reads after the listed cases: gtest_discover_tests passes its
  # PROPERTIES through list expansions that split such values.
  set(_props "FIXTURES_REQUIRED [[${_n_fixtures}]] DEPENDS [[${_n_depends}]] LABELS [[${_n_labels}]]")
  string(APPEND _props " ENVIRONMENT [[${_wine_case_environment};${_n_environment}]]")
  if(_n_locks)
    string(APPEND _props " RESOURCE_LOCK [[${_n_locks}]]")
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${_list}_needs.cmake)
  file(WRITE ${_file} "# ${target} ${arg_TEST_FILTER}: what its cases need under Wine\n"
    "if(${_list})\n  set_tests_properties(\${${_list}} PROPERTIES ${_props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()
