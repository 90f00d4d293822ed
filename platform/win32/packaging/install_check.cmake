# Installs the stand-in from BUILD_DIR into a scratch prefix, then configures
# and builds the outside project in PROGRAM_DIR against that prefix alone and
# runs its program PROGRAM, whose output must match EXPECT. With KEYLOCK_TOOL
# set, the service object is registered first (`keylock register`) in a
# registry and a virtual keylock of the check's own.
foreach(var BUILD_DIR SCRATCH PROGRAM_DIR PROGRAM EXPECT CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install check: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install check: ${what} failed (${rc})\n${out}\n${err}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component WinStandin)
foreach(f include/WinStandin/windows.h include/WinStandin/tchar.h include/WinStandin/gpd_control.h
          include/WinStandin/opos/Opos.h
          include/WinStandin/winstandin/kernel.h lib/cmake/WinStandin/WinStandinConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install check: ${f} was not installed")
  endif()
endforeach()

run("configure" ${CMAKE_COMMAND} -S ${PROGRAM_DIR} -B ${SCRATCH}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("build" ${CMAKE_COMMAND} --build ${SCRATCH}/build)

if(DEFINED KEYLOCK_TOOL)
  set(ENV{WINSTANDIN_REGISTRY} ${SCRATCH}/registry)
  set(ENV{WINSTANDIN_KEYLOCK} ${SCRATCH}/keylock)
  run("keylock register" ${KEYLOCK_TOOL} register)
endif()
execute_process(COMMAND ${SCRATCH}/build/${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "install check: ${PROGRAM} failed (${rc})\n${out}\n${err}")
endif()
message(STATUS "${out}")
# The program must have used the installed library, not the build tree's.
execute_process(COMMAND ldd ${SCRATCH}/build/${PROGRAM} OUTPUT_VARIABLE libs)
if(NOT libs MATCHES "${prefix}/lib[^/]*/libwinstandin.so")
  message(FATAL_ERROR "install check: ${PROGRAM} does not load the installed library\n${libs}")
endif()
message(STATUS "install check: ${PROGRAM} passed")
