# Writes the keylock tool's manual page and bash completion script as the
# built tool prints them (keylock help --man, keylock help --bash-completion),
# so both say what its help says. Run with -DTOOL=<keylock> -DOUT_DIR=<dir>.
file(MAKE_DIRECTORY ${OUT_DIR}/man/man1 ${OUT_DIR}/bash-completion/completions)
foreach(_form IN ITEMS man bash-completion)
  if(_form STREQUAL "man")
    set(_file ${OUT_DIR}/man/man1/keylock.1)
  else()
    set(_file ${OUT_DIR}/bash-completion/completions/keylock)
  endif()
  execute_process(COMMAND ${TOOL} help --${_form} OUTPUT_FILE ${_file}.tmp RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "keylock help --${_form} failed: ${_rc}")
  endif()
  file(COPY_FILE ${_file}.tmp ${_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${_file}.tmp)
endforeach()
