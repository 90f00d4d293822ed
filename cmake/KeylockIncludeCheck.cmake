# Run at build time for one product folder (cmake -P): fails when a source or
# header of the folder includes a path with a ".." component. Such an
# include is resolved against the including file's own directory, so it
# reaches a folder the layer's include root leaves out; it is refused as an
# include of a folder above would be. On success it touches STAMP.
#
#   cmake -DFOLDER=<source folder> -DSTAMP=<file> -P KeylockIncludeCheck.cmake
file(GLOB_RECURSE _files ${FOLDER}/*.h ${FOLDER}/*.hpp ${FOLDER}/*.c ${FOLDER}/*.cpp ${FOLDER}/*.inc)
set(_bad "")
foreach(_file IN LISTS _files)
  file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      set(_path "${CMAKE_MATCH_1}")
      if(_path MATCHES "(^|/)\\.\\.(/|$)")
        file(RELATIVE_PATH _shown ${FOLDER}/.. ${_file})
        string(APPEND _bad "  ${_shown}: #include \"${_path}\"\n")
      endif()
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "upward include in a product folder (include a lower folder by its "
    "layer path, as in \"opos/Opos.h\"):\n${_bad}")
endif()
file(TOUCH ${STAMP})
