# Installs the stand-in from BUILD_DIR into a scratch prefix, then configures,
# builds and runs the program in HELLO_DIR against that prefix alone.
foreach(var BUILD_DIR SCRATCH HELLO_DIR CXX)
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
foreach(f include/WinStandin/windows.h include/WinStandin/gpd_control.h
          include/WinStandin/winstandin/kernel.h lib/cmake/WinStandin/WinStandinConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install check: ${f} was not installed")
  endif()
endforeach()

run("configure" ${CMAKE_COMMAND} -S ${HELLO_DIR} -B ${SCRATCH}/hello
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("build" ${CMAKE_COMMAND} --build ${SCRATCH}/hello)
execute_process(COMMAND ${SCRATCH}/hello/hello RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "hello from the stand-in")
  message(FATAL_ERROR "install check: hello failed (${rc})\n${out}\n${err}")
endif()
# The program must have used the installed library, not the build tree's.
execute_process(COMMAND ldd ${SCRATCH}/hello/hello OUTPUT_VARIABLE libs)
if(NOT libs MATCHES "${prefix}/lib[^/]*/libwinstandin.so")
  message(FATAL_ERROR "install check: hello does not load the installed library\n${libs}")
endif()
message(STATUS "install check: passed")
