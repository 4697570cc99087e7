# cmake -DSRC=<folder> -DDST=<folder> -P sync-tree.cmake
# Mirrors a module's source folder into the build tree, keeping the source
# files' times so that Kbuild rebuilds only what changed. Kbuild writes its
# objects beside the sources; this keeps the source tree clean.
file(MAKE_DIRECTORY "${DST}")
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*")
foreach(f IN LISTS files)
  get_filename_component(sub "${f}" DIRECTORY)
  file(COPY "${SRC}/${f}" DESTINATION "${DST}/${sub}")
endforeach()
