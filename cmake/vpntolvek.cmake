# Helpers shared by every folder of the build.

set(VT_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(VPNTOLVEK_BUILD_FUZZ)
  # The fuzz build uses another compiler; its extra warnings must not stop it.
  set(VT_WARNINGS -Wall -Wextra)
endif()

function(vt_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(vt_warnings target)
  target_compile_options(${target} PRIVATE ${VT_WARNINGS})
endfunction()

# Precompiled headers. Most units parse the same standard headers, libfmt and
# the Boost.Asio coroutine headers (the tests GoogleTest too): about a quarter
# of their compile. Two host targets compile cmake/precompiled/common.hpp and
# test.hpp once, and every library, test and bench program reuses theirs.
# g++ takes a precompiled header only where each macro it was made with is
# defined alike, so a host carries only the definitions its headers' owners
# publish, and each user is given the same. An unusable one is an error
# (CMake adds -Winvalid-pch, -Werror keeps it), never a silently slow build.
# On one, g++ 12 reports false -Warray-bounds inside the standard library for
# a string made from a temporary plus a literal, which it keeps quiet
# otherwise: build such a string by appending to one. Off: a whole default
# build on it passes, but saves only about 6 % of the CPU (the parsing each
# unit is spared, against loading a 120-150 MB header in each).
option(VPNTOLVEK_PCH "Compile the common headers once (precompiled headers)" OFF)
set(VT_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/precompiled)
set(VT_PCH_DEFINITIONS BOOST_ASIO_NO_DEPRECATED $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
set(VT_PCH_TEST_DEFINITIONS ${VT_PCH_DEFINITIONS} $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
# The GLib users get -pthread from pkg-config, which defines _REENTRANT: every
# unit on a precompiled header compiles with it, so that they all agree.
set(VT_PCH_OPTIONS -pthread)

function(vt_pch_host name header definitions)
  add_library(${name} OBJECT ${VT_PCH_DIR}/host.cpp)
  target_link_libraries(${name} PRIVATE fmt::fmt Boost::headers ${ARGN})
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE ${VT_PCH_OPTIONS})
  vt_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()

if(VPNTOLVEK_PCH)
  vt_pch_host(vt_pch_common ${VT_PCH_DIR}/common.hpp "${VT_PCH_DEFINITIONS}")
  if(VPNTOLVEK_BUILD_TESTS)
    vt_pch_host(vt_pch_test ${VT_PCH_DIR}/test.hpp "${VT_PCH_TEST_DEFINITIONS}" GTest::gtest GTest::gmock)
  endif()
endif()

# vt_use_pch(<target> common|test): the target's units start from that host's
# precompiled header.
function(vt_use_pch target kind)
  if(NOT VPNTOLVEK_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM vt_pch_${kind})
  target_compile_options(${target} PRIVATE ${VT_PCH_OPTIONS})
  if(kind STREQUAL "test")
    target_compile_definitions(${target} PRIVATE ${VT_PCH_TEST_DEFINITIONS})
  else()
    target_compile_definitions(${target} PRIVATE ${VT_PCH_DEFINITIONS})
  endif()
endfunction()

# vt_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [INCLUDE dir])
# Creates the static library vt_<name>, aliased vt::<name>.
function(vt_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vt_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(vt::${name} ALIAS ${target})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${target} ${scope} ${ARG_INCLUDE})
  target_link_libraries(${target} ${scope} ${ARG_PUBLIC_DEPS})
  if(ARG_SOURCES)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
    vt_warnings(${target})
    vt_use_pch(${target} common)
  endif()
endfunction()

# vt_test_unity(<target>): a test program's sources compile as one unit
# (VT_TEST_UNITY_BATCH files to a unit, 0 for all). Most of a test unit's
# compile is the same Asio coroutine machinery, GoogleTest and libfmt parsed,
# instantiated and optimised again in each file; one unit pays for them once
# (the async tests, cold: 108 s of CPU in ten units, 51 s in one). The files
# of a program then share one anonymous namespace: a file's helpers carry
# names of their own, and what several files need lives in the folder's
# shared test header. The unit includes its files by their path in the
# tree, not by an absolute one as CMake's own unity build does, so that a
# clone elsewhere reuses what the compiler cache holds. g++ takes the
# included files for headers and warns of their internal-linkage types
# inside types of external linkage (-Wsubobject-linkage), which no other
# unit can see here.
set(VT_TEST_UNITY_BATCH 0 CACHE STRING "Test sources compiled to one unit (0: a whole test program)")
option(VPNTOLVEK_TEST_UNITY "Compile each test program's sources as one unit" ON)
function(vt_test_unity target)
  if(NOT VPNTOLVEK_TEST_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(units)
  set(content "")
  set(in_unit 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE absolute)
    file(RELATIVE_PATH in_tree ${PROJECT_SOURCE_DIR} ${absolute})
    string(APPEND content "#include \"${in_tree}\"\n")
    math(EXPR in_unit "${in_unit} + 1")
    if(VT_TEST_UNITY_BATCH GREATER 0 AND in_unit EQUAL VT_TEST_UNITY_BATCH)
      list(LENGTH units n)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${n}.cpp)
      file(GENERATE OUTPUT ${unit} CONTENT "${content}")
      list(APPEND units ${unit})
      set(content "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    list(LENGTH units n)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${n}.cpp)
    file(GENERATE OUTPUT ${unit} CONTENT "${content}")
    list(APPEND units ${unit})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${units} ${kept})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# vt_test_optimisation(<target>): the optimised build compiles a test
# program's own sources at -O1; the libraries under test stay at -O2, as
# shipped. GoogleTest's macros and the tests' coroutines are much of what
# -O2 spends its time on, and a test needs none of its speed (the async
# tests in one unit, cold: 45.6 s of CPU at -O2, 32.5 s at -O1). Speed is
# measured in bench/, on -O2 builds. At -O1 g++ 12 flags Asio's coroutine
# frame allocation as mismatched once a coroutine is inlined into its caller,
# a false positive (the sanitizer presets, also at -O1, turn it off too).
function(vt_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>
    $<$<AND:$<CONFIG:Release>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)
endfunction()

# vt_test(<name> SOURCES ... DEPS ... [LABELS unit|component|integration] [ENVIRONMENT k=v ...])
# One GoogleTest program; each test case becomes a CTest test.
function(vt_test name)
  if(NOT VPNTOLVEK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vt_warnings(${name})
  vt_use_pch(${name} test)
  vt_test_unity(${name})
  vt_test_optimisation(${name})
  target_link_libraries(${name} PRIVATE vt::build_paths)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# vt_program_path(<target> <macro> <program>): <target>'s units name the
# build's program <program> by <macro>, its path inside the build folder
# (vpntolvek::testing::in_build, tests/support/build_paths, makes it whole).
# A path that held the build folder would differ from clone to clone and keep
# the units out of the compiler cache.
function(vt_program_path target macro program)
  target_compile_definitions(${target} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${PROJECT_BINARY_DIR}>")
endfunction()

# vt_container_test(<name> SOURCES ... DEPS ... [TIMEOUT s] [ENVIRONMENT k=v ...])
# A GoogleTest program whose cases share one systemd container: CTest runs
# the whole program as one test (label "container"), so the container boots
# once. Where no container can start, every case prints "container
# unavailable: <reason>" and CTest counts the program as skipped.
# Sanitizer builds leave them out (VPNTOLVEK_CONTAINER_TESTS=OFF): inside a
# container the instrumented product takes several times as long, and the code
# they drive is the same the other suites run under the sanitizers.
option(VPNTOLVEK_CONTAINER_TESTS "Build the tests that boot a systemd container" ON)
function(vt_container_test name)
  if(NOT VPNTOLVEK_BUILD_TESTS OR NOT VPNTOLVEK_CONTAINER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  # A whole program of real service starts and stops; sanitizer builds of
  # the product inside a container on a loaded machine take minutes.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vt::systemd_container GTest::gtest GTest::gmock GTest::gtest_main)
  vt_warnings(${name})
  vt_use_pch(${name} test)
  vt_test_unity(${name})
  vt_test_optimisation(${name})
  target_link_libraries(${name} PRIVATE vt::build_paths)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=0)
  set_tests_properties(${name} PROPERTIES LABELS container TIMEOUT ${ARG_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "container unavailable: " ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# vt_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, never a test.
function(vt_bench name)
  if(NOT VPNTOLVEK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vt::build_paths benchmark::benchmark)
  vt_warnings(${name})
  vt_use_pch(${name} common)
endfunction()

# vt_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target (clang builds only).
function(vt_fuzz name)
  if(NOT VPNTOLVEK_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  set_property(GLOBAL APPEND PROPERTY VT_FUZZ_TARGETS ${name})
endfunction()

# vt_glob_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [LABELS ...])
# A library under libs/<name>: sources src/**/*.cpp, headers include/,
# tests tests/*_test.cpp in one program <name>_test. New files join by themselves.
function(vt_glob_library name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  vt_library(${name} SOURCES ${sources} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    vt_test(${name}_test SOURCES ${tests} DEPS vt::${name} ${ARG_TEST_DEPS} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vt_module(<name> [PUBLIC_DEPS ...] [TEST_DEPS ...] [LABELS ...] [TIMEOUT s])
# An agent module under apps/public-client/src/<name>: every .cpp of the
# folder, tests in apps/public-client/tests/<name>/*_test.cpp.
function(vt_module name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vt_library(${name} SOURCES ${sources} INCLUDE ${VT_APP_SRC}
    PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${VT_APP_TESTS}/${name}/*_test.cpp)
  if(tests)
    vt_test(${name}_test SOURCES ${tests} DEPS vt::${name} ${ARG_TEST_DEPS} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
