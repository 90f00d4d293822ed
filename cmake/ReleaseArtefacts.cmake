# The release artefacts of a Windows build: the files an installation of this
# width takes, refreshed after every build in out/windows/x64/ or
# out/windows/x86/ (KEYLOCK_RELEASE_DIR). The Wine lane registers the module
# and runs the tool from there, as an installation would.
#
# A new artefact is one more entry in KEYLOCK_RELEASE_FILES (a file of this
# build) and, when a target of this build makes it, one in
# KEYLOCK_RELEASE_TARGETS, so that it is made before it is copied.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_release_arch x64)
else()
  set(_release_arch x86)
endif()
set(KEYLOCK_RELEASE_DIR ${CMAKE_SOURCE_DIR}/out/windows/${_release_arch}
  CACHE PATH "Where a Windows build leaves its release artefacts")

set(KEYLOCK_RELEASE_TARGETS KeylockSO keylock)
set(KEYLOCK_RELEASE_FILES $<TARGET_FILE:KeylockSO> $<TARGET_FILE:keylock>)
if(TARGET gpd_sys)
  list(APPEND KEYLOCK_RELEASE_TARGETS gpd_sys)
  list(APPEND KEYLOCK_RELEASE_FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/gpd.sys)
endif()

add_custom_target(release_artefacts ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEYLOCK_RELEASE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KEYLOCK_RELEASE_FILES} ${KEYLOCK_RELEASE_DIR}
  COMMENT "Release artefacts in ${KEYLOCK_RELEASE_DIR}"
  VERBATIM)
add_dependencies(release_artefacts ${KEYLOCK_RELEASE_TARGETS})
