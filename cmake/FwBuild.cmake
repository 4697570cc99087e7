# Compiler flags shared by every target of the tree.

if(CMAKE_C_COMPILER_LAUNCHER STREQUAL "" OR NOT DEFINED CMAKE_C_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()

add_compile_options(
  -Wall -Wextra -Wformat=2 -Wno-unused-parameter
  -fstack-protector-strong
)

if(FW_FLAVOR STREQUAL "asan")
  # This tree is never staged or stepped through: line tables are what a
  # sanitizer report or a fuzzer's crash needs (function, file and line of
  # every frame, inlined ones included), at a fraction of the compile and
  # link work of full debug information.
  set(CMAKE_C_FLAGS_DEBUG "")
  set(CMAKE_CXX_FLAGS_DEBUG "")
  add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer
                      -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # LLVM's linker (Debian's lld, deps/base.txt) links this tree's large
  # instrumented test binaries in a fraction of the time GNU ld takes.
  # The staged trees keep GNU ld: their images stay as they ship.
  add_link_options(-fuse-ld=lld)
  # Every object of this build carries libFuzzer's coverage counters and
  # comparison hooks, so a fuzz target sees the code of the libraries it
  # links, whichever component they belong to. Without libFuzzer linked in
  # (unit tests, programs) the hooks are the sanitizer runtime's empty ones.
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
# Every program and library carries a build id: the staged image is stripped
# and its debug information kept in a tree of its own under
# usr/lib/debug/.build-id/, where gdb finds it by that id.
add_link_options(-Wl,--build-id=sha1)

# The staged tree mirrors a router image. What goes on the router installs
# as the component "image"; the stand-ins of the router's own parts (under
# platform/) and host tools install as "standins", staged into a tree of
# their own that the home network and the tests lay over the image.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME image)
include(GNUInstallDirs)
set(FW_SBINDIR usr/sbin)
set(FW_BINDIR usr/bin)
set(FW_LIBDIR usr/lib)
# Headers a program on the router builds against.
set(FW_INCLUDEDIR usr/include)

# Where every target can find the platform headers.
set(FW_PLATFORM_INCLUDE ${CMAKE_SOURCE_DIR}/platform/include)
