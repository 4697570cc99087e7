# Install-time step (see the install(CODE) at the end of the top CMakeLists):
# every ELF file this install has just staged is stripped in place, its debug
# information kept apart in a debug tree:
#
#   <debug tree>/usr/lib/debug/.build-id/<2 hex>/<rest of the build id>.debug
#
# where gdb finds it by the build id of a program, library, module or core
# (set debug-file-directory <debug tree>/usr/lib/debug). The stripped file
# also names its debug file by a .gnu_debuglink. The debug tree is the
# folder named by the environment variable FW_DEBUG_DESTDIR (scripts/stage.sh
# sets it, so that the image holds no debug information), or else the
# install's own root (DESTDIR, or without one the prefix the image went
# to), where gdb looks by default: an install never writes outside the
# tree it was given.
#
# Set by the caller: FW_STRIP_OBJCOPY (the user-space toolchain's),
# FW_STRIP_KOBJCOPY (the kernel modules') and FW_STRIP_READELF.
#
# Programs and libraries lose everything not needed to run them
# (--strip-unneeded: the dynamic symbols stay); modules lose only their
# debug information (--strip-debug: the loader needs their symbol table).

if(DEFINED ENV{FW_DEBUG_DESTDIR} AND NOT "$ENV{FW_DEBUG_DESTDIR}" STREQUAL "")
  set(_fw_debug_root "$ENV{FW_DEBUG_DESTDIR}")
elseif(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(_fw_debug_root "$ENV{DESTDIR}")
else()
  # (an install without DESTDIR into / itself is refused before this step)
  set(_fw_debug_root "${CMAKE_INSTALL_PREFIX}")
endif()
set(_fw_debug_dir "${_fw_debug_root}/usr/lib/debug/.build-id")

function(_fw_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "strip step failed: ${cmd}\n${out}${err}")
  endif()
endfunction()

# (the manifest names the files without DESTDIR)
foreach(_f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  set(_f "$ENV{DESTDIR}${_f}")
  if(IS_SYMLINK "${_f}" OR NOT EXISTS "${_f}" OR IS_DIRECTORY "${_f}")
    continue()
  endif()
  file(READ "${_f}" _magic LIMIT 4 HEX)
  if(NOT _magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${FW_STRIP_READELF} -S -n -W "${_f}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _info ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${_f}")
  endif()
  # Stripped by an earlier install of the same file.
  if(_info MATCHES "\\.gnu_debuglink")
    continue()
  endif()
  if(NOT _info MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${_f} has no build id (link with --build-id)")
  endif()
  set(_dir "${_fw_debug_dir}/${CMAKE_MATCH_1}")
  set(_debug "${_dir}/${CMAKE_MATCH_2}.debug")
  if(_f MATCHES "\\.ko$")
    set(_objcopy ${FW_STRIP_KOBJCOPY})
    set(_strip --strip-debug)
  else()
    set(_objcopy ${FW_STRIP_OBJCOPY})
    set(_strip --strip-unneeded)
  endif()
  # (written aside and renamed: another install may share the debug tree)
  file(MAKE_DIRECTORY "${_dir}")
  string(RANDOM LENGTH 8 _tag)
  _fw_run(${_objcopy} --only-keep-debug "${_f}" "${_debug}.${_tag}")
  file(RENAME "${_debug}.${_tag}" "${_debug}")
  # (one pass: objcopy strips as strip does)
  _fw_run(${_objcopy} ${_strip} "--add-gnu-debuglink=${_debug}" "${_f}")
endforeach()
