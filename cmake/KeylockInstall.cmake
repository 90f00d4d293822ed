# What `cmake --install` puts under the prefix besides the stand-in
# (platform/win32), for a machine that runs the service object and a program
# that drives it:
#   bin/keylock                                the tool
#   lib/keylock/KeylockSO.so                   the module (Windows: bin/KeylockSO.dll)
#   include/Keylock/KeylockIds.h, opos/Opos.h  the identities and OPOS numbers
#   lib/cmake/Keylock/                         the package (find_package(Keylock))
#   share/keylock/samples/keylock_co/          the sample control object, as
#                                              docs/INTERFACE.md holds it
#   share/man/man1/keylock.1, share/bash-completion/completions/keylock
# keylock register after an install registers the installed module: the tool
# looks for it next to itself, then at the module folder relative to its own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  set(KEYLOCK_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(KEYLOCK_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/keylock)
endif()
set(KEYLOCK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/Keylock)
set(KEYLOCK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Keylock)
set(KEYLOCK_INSTALL_SAMPLEDIR ${CMAKE_INSTALL_DATADIR}/keylock/samples/keylock_co)

# The module's folder seen from the tool's, for the tool's default.
file(RELATIVE_PATH _module_from_tool /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KEYLOCK_INSTALL_MODULEDIR})
if(_module_from_tool STREQUAL "")
  set(_module_from_tool ".")
endif()
target_compile_definitions(keylock_tool PUBLIC KEYLOCK_MODULE_FROM_TOOL="${_module_from_tool}")

install(TARGETS keylock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Keylock)
install(TARGETS KeylockSO LIBRARY DESTINATION ${KEYLOCK_INSTALL_MODULEDIR} COMPONENT Keylock
  RUNTIME DESTINATION ${KEYLOCK_INSTALL_MODULEDIR} COMPONENT Keylock)
if(NOT WIN32)
  # Both find the installed stand-in library by a path relative to themselves.
  file(RELATIVE_PATH _lib_from_tool /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH _lib_from_module /prefix/${KEYLOCK_INSTALL_MODULEDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(keylock PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_tool}")
  set_target_properties(KeylockSO PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_module}")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/com/KeylockIds.h DESTINATION ${KEYLOCK_INSTALL_INCLUDEDIR} COMPONENT Keylock)
install(FILES ${CMAKE_SOURCE_DIR}/opos/Opos.h DESTINATION ${KEYLOCK_INSTALL_INCLUDEDIR}/opos COMPONENT Keylock)

# The sample control object, written out of docs/INTERFACE.md.
include(cmake/KeylockDocCode.cmake)
set(KEYLOCK_SAMPLE_BUILD_DIR ${CMAKE_BINARY_DIR}/samples/keylock_co)
keylock_doc_files(${CMAKE_SOURCE_DIR}/docs/INTERFACE.md ${KEYLOCK_SAMPLE_BUILD_DIR})
install(DIRECTORY ${KEYLOCK_SAMPLE_BUILD_DIR}/ DESTINATION ${KEYLOCK_INSTALL_SAMPLEDIR} COMPONENT Keylock)

if(NOT CMAKE_CROSSCOMPILING)
  install(FILES ${KEYLOCK_HELP_FILES_DIR}/man/man1/keylock.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Keylock)
  install(FILES ${KEYLOCK_HELP_FILES_DIR}/bash-completion/completions/keylock
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Keylock)
endif()

# The module has no name prefix (com/module).
set(KEYLOCK_INSTALL_MODULE ${KEYLOCK_INSTALL_MODULEDIR}/KeylockSO${CMAKE_SHARED_LIBRARY_SUFFIX})
set(KEYLOCK_INSTALL_TOOL ${CMAKE_INSTALL_BINDIR}/keylock${CMAKE_EXECUTABLE_SUFFIX})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KeylockConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KeylockConfig.cmake
  INSTALL_DESTINATION ${KEYLOCK_INSTALL_CMAKEDIR}
  PATH_VARS KEYLOCK_INSTALL_INCLUDEDIR KEYLOCK_INSTALL_MODULE KEYLOCK_INSTALL_TOOL KEYLOCK_INSTALL_SAMPLEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KeylockConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KeylockConfig.cmake ${CMAKE_BINARY_DIR}/KeylockConfigVersion.cmake
  DESTINATION ${KEYLOCK_INSTALL_CMAKEDIR} COMPONENT Keylock)
