# The product as a user installs and uses it: `cmake --install` into a scratch
# prefix; the sample control object (written out of docs/INTERFACE.md) built
# from the prefix alone with find_package(Keylock); the installed `keylock
# register`, which must register the installed module; a key turn with the
# installed `keylock turn` reaching the sample as a status update; and
# `keylock doctor` of the prefix content with it all. Run with
# -DBUILD_DIR=<build tree> -DSCRATCH=<folder>. The compiler, its flags and
# the library folder are read from the build tree's own cache, so the sample
# is always built as that tree was: under a sanitizer the installed library
# needs the sanitizer's runtime, which only a program linked with it loads
# first (ASan refuses to start otherwise, TSan crashes).
foreach(var BUILD_DIR SCRATCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install check: ${var} is not set")
  endif()
endforeach()
load_cache(${BUILD_DIR} READ_WITH_PREFIX BUILT_ CMAKE_CXX_COMPILER CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS
           CMAKE_INSTALL_LIBDIR)
if(NOT BUILT_CMAKE_CXX_COMPILER OR NOT BUILT_CMAKE_INSTALL_LIBDIR)
  message(FATAL_ERROR "install check: ${BUILD_DIR}/CMakeCache.txt names no compiler or library folder")
endif()
set(LIBDIR ${BUILT_CMAKE_INSTALL_LIBDIR})

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install check: ${what} failed (${rc})\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(module ${prefix}/${LIBDIR}/keylock/KeylockSO.so)
set(tool ${prefix}/bin/keylock)
foreach(f ${tool} ${module} ${prefix}/include/Keylock/KeylockIds.h ${prefix}/include/Keylock/opos/Opos.h
          ${prefix}/${LIBDIR}/cmake/Keylock/KeylockConfig.cmake
          ${prefix}/share/keylock/samples/keylock_co/keylock_co.cpp
          ${prefix}/share/keylock/samples/keylock_co/CMakeLists.txt
          ${prefix}/share/man/man1/keylock.1 ${prefix}/share/bash-completion/completions/keylock)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "install check: ${f} was not installed")
  endif()
endforeach()

# The sample, from the prefix alone, as strictly as the product is built.
run("configure the sample" ${CMAKE_COMMAND} -S ${prefix}/share/keylock/samples/keylock_co -B ${SCRATCH}/co
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${BUILT_CMAKE_CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${BUILT_CMAKE_CXX_FLAGS} -Wall -Wextra -Wno-unused-parameter -Werror"
    "-DCMAKE_EXE_LINKER_FLAGS=${BUILT_CMAKE_EXE_LINKER_FLAGS}")
run("build the sample" ${CMAKE_COMMAND} --build ${SCRATCH}/co)
set(co ${SCRATCH}/co/keylock_co)
execute_process(COMMAND ldd ${co} OUTPUT_VARIABLE libs)
if(NOT libs MATCHES "${prefix}/lib[^/]*/libwinstandin.so")
  message(FATAL_ERROR "install check: the sample does not load the installed library\n${libs}")
endif()
# A sanitizer runtime the installed library needs must be the sample's first
# library, or the sample cannot start; said here rather than as a missing turn.
execute_process(COMMAND readelf -d ${prefix}/${LIBDIR}/libwinstandin.so OUTPUT_VARIABLE needed)
if(needed MATCHES "Shared library: \\[(lib[at]san\\.so[.0-9]*)\\]")
  set(runtime ${CMAKE_MATCH_1})
  execute_process(COMMAND readelf -d ${co} OUTPUT_VARIABLE needed)
  if(NOT needed MATCHES "^[^[]*\\[([^]]*)\\]" OR NOT CMAKE_MATCH_1 STREQUAL runtime)
    message(FATAL_ERROR "install check: the installed library needs ${runtime}, "
            "which is not the sample's first library\n${needed}")
  endif()
endif()

# A machine of the check's own: registry, virtual key, drive folders.
set(ENV{WINSTANDIN_REGISTRY} ${SCRATCH}/registry)
set(ENV{WINSTANDIN_KEYLOCK} ${SCRATCH}/keylock)
set(ENV{XDG_STATE_HOME} ${SCRATCH}/state)
unset(ENV{ZOR_OPOS_TRACE})
run("keylock register" ${tool} register --device Keylock --poll-interval 20)
if(NOT out MATCHES "registered ${module} as ")
  message(FATAL_ERROR "install check: keylock register did not register the installed module\n${out}")
endif()
run("keylock turn normal" ${tool} turn normal)
run("keylock doctor" ${tool} doctor)
if(NOT out MATCHES "OK    module in the [0-9]+-bit view: ${module} ")
  message(FATAL_ERROR "install check: keylock doctor does not name the installed module\n${out}")
endif()

# The sample waits for a turn; the installed tool makes one once it says so.
file(WRITE ${SCRATCH}/turn.sh "
\"${co}\" 30 > \"${SCRATCH}/co.out\" 2>&1 &
co=$!
for i in $(seq 300); do grep -q 'waiting for a turn' \"${SCRATCH}/co.out\" && break; sleep 0.1; done
\"${tool}\" turn lock > /dev/null
wait $co
")
execute_process(COMMAND sh ${SCRATCH}/turn.sh RESULT_VARIABLE rc TIMEOUT 60)
file(READ ${SCRATCH}/co.out out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "key at 2; waiting for a turn\nkeylock_co: status update, key at 1\n")
  message(FATAL_ERROR "install check: the sample saw no turn (${rc})\n${out}")
endif()
message(STATUS "install check: passed\n${out}")
