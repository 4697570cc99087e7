# Test registration helpers. Every test carries one tier label:
#   unit    GoogleTest binaries (native, asan and, cross-built, armhf)
#   system  built programs in namespaces against real peers (native only)
#   kernel  the modules in a qemu guest (native only)
#   fuzz    short libFuzzer runs (asan only)

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(FW_PYTHON /usr/bin/python3)
set(FW_NSRUN ${CMAKE_SOURCE_DIR}/tools/nsrun/nsrun)

# fw_light_test_sources(TARGET SOURCES ...)
# The test cases themselves (C++ files in a tests folder) are compiled with
# little optimisation (-Og; -O0 under clang in the sanitizer tree) and
# line-table debug information: GoogleTest's expansions are most of the
# tree's compile time, and optimising them and full debug information buy
# nothing (a failing case still shows its file and line). The code under
# test, whether in a library or compiled into the test binary, keeps the
# tree's flags, sanitizers included. The sources are named as the target
# names them (relative to its folder); the options are set in the target's
# folder, once per source however many targets share it.
function(fw_light_test_sources target)
  set(opts -Og -g1)
  if(FW_FLAVOR STREQUAL "asan")
    set(opts -O0 -g1)
  endif()
  get_target_property(tdir ${target} SOURCE_DIR)
  set(cases "")
  set(others 0)
  foreach(src ${ARGN})
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${tdir})
    set(compiled FALSE)
    if(abs MATCHES "\\.(c|cc|cpp|cxx)$")
      set(compiled TRUE)
    endif()
    # Generated sources (in the build tree) are not test cases.
    file(RELATIVE_PATH brel ${CMAKE_BINARY_DIR} ${abs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(NOT brel MATCHES "^\\.\\./" OR rel MATCHES "^\\.\\./"
       OR NOT rel MATCHES "(^|/)tests/.*\\.(cc|cpp)$")
      if(compiled)
        math(EXPR others "${others} + 1")
      endif()
      continue()
    endif()
    list(APPEND cases ${abs})
  endforeach()
  # A target made of test cases alone is compiled light as a whole, and its
  # cases together, several to a compiler run (a unity build): most of a
  # case file's compile time is GoogleTest's own code, which each run
  # otherwise instantiates and compiles again. (A source with options of
  # its own would be left out of the batches, hence the target's options.
  # GCC takes a case file in a batch for a header, and a fixture of its
  # anonymous namespace as one shared between files: no such sharing is.)
  list(LENGTH cases ncases)
  if(others EQUAL 0 AND ncases GREATER 1)
    target_compile_options(${target} PRIVATE ${opts}
                           $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    return()
  endif()
  foreach(abs ${cases})
    get_property(done SOURCE ${abs} TARGET_DIRECTORY ${target} PROPERTY FW_LIGHT_TEST_SOURCE)
    if(done)
      continue()
    endif()
    set_property(SOURCE ${abs} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${opts})
    set_property(SOURCE ${abs} TARGET_DIRECTORY ${target} PROPERTY FW_LIGHT_TEST_SOURCE TRUE)
  endforeach()
endfunction()

# fw_light_tests()
# Called once at the end of the top-level list: every target of the tree
# that links GoogleTest itself (a unit test binary, whether made by
# fw_unit_test or by hand, or a library of test helpers) has its test-case
# sources compiled light (fw_light_test_sources), so a new test target
# cannot miss it. Fuzz targets, benchmarks and programs are left at the
# tree's flags.
function(fw_light_tests)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
        continue()
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
      if(NOT "${libs};${ilibs}" MATCHES "(^|;)GTest::(gtest|gtest_main|gmock|gmock_main|GTest|Main)(;|$)")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      if(srcs)
        fw_light_test_sources(${t} ${srcs})
      endif()
    endforeach()
  endwhile()
endfunction()

# fw_unit_test(NAME SOURCES ... [LIBS ...] [NATIVE_ONLY] [NODE])
# One GoogleTest binary, registered as one CTest test. Binaries that need
# namespaces, real peers or the host's kernel mark themselves NATIVE_ONLY.
# NODE: the binary runs in a node of its own (tools/nsrun: its own PID
# namespace and /proc, /tmp and /run), for tests that look at every process
# of the machine by name and must not see the other tests' ones.
function(fw_unit_test name)
  cmake_parse_arguments(T "NATIVE_ONLY;NODE" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(T_NATIVE_ONLY AND FW_FLAVOR STREQUAL "armhf")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  set(labels unit)
  if(FW_FLAVOR STREQUAL "armhf")
    set(labels armhf)
  endif()
  if(T_NODE)
    add_test(NAME ${name}
      COMMAND ${FW_NSRUN} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
    ENVIRONMENT "FW_SOURCE_DIR=${CMAKE_SOURCE_DIR};FW_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# fw_system_test(NAME SCRIPT [TIMEOUT s] [COST s] [RUN_SERIAL])
# A pytest file run by Debian's python3 inside a fresh namespace set made by
# tools/nsrun (tmpfs /tmp, /run, /jffs, /data; own network, PID, IPC, UTS).
# COST: about how many seconds the file takes on a small machine. CTest
# starts the costliest tests first, so that a long one does not start last
# and run alone at the end of a fresh tree's first run (later runs use the
# times CTest kept).
function(fw_system_test name script)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;COST" "" ${ARGN})
  if(NOT FW_FLAVOR STREQUAL "native")
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A file killed at its time limit still shows how far it got (its output
  # is unbuffered) and where each test that has taken over four minutes
  # stands (every thread's stack, once, without stopping it).
  add_test(NAME ${name}
    COMMAND ${FW_NSRUN} -- ${FW_PYTHON} -m pytest -q -p no:cacheprovider
            -o faulthandler_timeout=240 ${script})
  set_tests_properties(${name} PROPERTIES LABELS system TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "FW_SOURCE_DIR=${CMAKE_SOURCE_DIR};FW_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/lib;PYTHONDONTWRITEBYTECODE=1;PYTHONUNBUFFERED=1")
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# fw_system_test_program(NAME SOURCES ... [LIBS ...])
# A helper program that system tests run: built only where they run (the
# native flavor), not in the ASan and armhf trees, whose tiers never use it.
function(fw_system_test_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FW_FLAVOR STREQUAL "native")
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
endfunction()

# fw_fuzz_target(NAME SOURCES ... [LIBS ...] [INCLUDES ...] CORPUS dir ...
#                REACHES regex ... [SECONDS n])
# A libFuzzer target, built in the asan configuration only and run briefly
# by the fuzz tier (SECONDS, 5 unless given): every seed and every input a
# previous run of the tree kept is replayed first, whatever the time, then
# new inputs are tried for the rest of it. A time rather than a number of
# runs, as targets differ ten-thousandfold in inputs per second: on any
# machine the tier takes at most that time of a core per target, after the
# replay. scripts/fuzz.sh runs every target for longer and reports its
# coverage.
#
# Adding one: write a source with LLVMFuzzerTestOneInput (and, if needed,
# LLVMFuzzerInitialize) next to the component's tests, link the component's
# libraries with LIBS, and give it seeds with CORPUS: folders of small valid
# inputs in the tree (JSON documents, frames, little databases), or folders
# the build writes with the tree's own fixture tools (a custom command and
# add_dependencies on the target, as keel/src/pktor does) where a
# binary file would otherwise be committed. The seed folders are read only;
# what a run finds goes to a scratch folder in the build tree.
#
# Coverage: the asan configuration compiles every object of the tree with
# -fsanitize=fuzzer-no-link (cmake/FwBuild.cmake), so the libraries a target
# links are instrumented like the target itself, whichever component they
# come from; nothing needs to be compiled into the target for the fuzzer to
# see it. Only code outside the tree (Debian's libraries) runs blind.
# REACHES (required, with CORPUS): regular expressions naming the functions
# past the target's first refusal that it is there to reach (what runs only
# once a parser has taken its input); a test of its own (<name>_reaches,
# label fuzz, a second or so) checks that the target's seeds still run
# every one of them (tools/fuzzreach/fuzzreach.py), and refuses a list
# whose every name the harness source calls (and does not define): such a
# function runs whatever becomes of the input. Where no function tells
# that a parser read its input whole (a field split, a record count), the
# harness checks what its seeds yield and calls a function of its own only
# then, named in the list beside the product's. A target without
# REACHES is refused at configure time in every flavor, one without seed
# folders in the asan one: a harness or a product change that stops every
# input at the door would otherwise leave its fuzz test green.
function(fw_fuzz_target name)
  cmake_parse_arguments(T "" "SECONDS" "SOURCES;LIBS;INCLUDES;CORPUS;REACHES" ${ARGN})
  if(NOT T_REACHES)
    message(FATAL_ERROR "fw_fuzz_target(${name}): name the functions past its first refusal "
                        "that its seeds reach (REACHES)")
  endif()
  if(NOT FW_FLAVOR STREQUAL "asan")
    return()
  endif()
  # (The seed folders may be ones the asan build writes, named only there.)
  if(NOT T_CORPUS)
    message(FATAL_ERROR "fw_fuzz_target(${name}): REACHES needs seed folders (CORPUS)")
  endif()
  if(NOT T_SECONDS)
    set(T_SECONDS 5)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  # New inputs go to a scratch folder in the build tree; seeds stay read-only.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${scratch})
  set(corpus_args ${scratch} ${T_CORPUS})
  # Run through fuzzrate.py, which reports the inputs a second and fails a
  # target that falls to a crawl (its last inputs far slower than its seeds
  # or its first ones: a budget the harness spends and never restores).
  add_test(NAME ${name}
    COMMAND ${FW_PYTHON} ${CMAKE_SOURCE_DIR}/tools/fuzzreach/fuzzrate.py --
      ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      $<TARGET_FILE:${name}> -max_total_time=${T_SECONDS} -rss_limit_mb=2048 -print_final_stats=0 ${corpus_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  set(harness)
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND harness --harness ${src})
  endforeach()
  add_test(NAME ${name}_reaches
    COMMAND ${FW_PYTHON} ${CMAKE_SOURCE_DIR}/tools/fuzzreach/fuzzreach.py ${harness}
      $<TARGET_FILE:${name}> ${T_CORPUS} -- ${T_REACHES})
  set_tests_properties(${name}_reaches PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# fw_tests_only()
# Called once at the end of the top-level list in a tree whose tiers only run
# tests (the sanitizer tree): every program that is not itself a test binary
# (an executable with a test of its name in its folder) leaves the default
# build. What a test binary, a fuzz target or a seed folder is built from,
# programs and tools included, is still built first through its dependencies.
function(fw_tests_only)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(left)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE" AND NOT t IN_LIST tests)
        set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        list(APPEND left ${t})
      endif()
    endforeach()
  endwhile()
  list(SORT left)
  list(JOIN left " " left)
  message(STATUS "Built only where a test needs them: ${left}")
endfunction()
