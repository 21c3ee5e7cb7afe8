# Helpers that give every module the same shape: one library, the project's warnings, and one
# test binary made of the *_test.cpp files beside its sources.

option(ZOVUDUV_WERROR "Treat warnings in the project's own code as errors (on in the presets)" OFF)
option(ZOVUDUV_PCH "Precompile the test framework headers once for every test binary" ON)
# The test binaries' own code is straight-line calls into the libraries; optimising it buys
# little run time and costs much build time. The libraries keep the build type's flags.
set(ZOVUDUV_TEST_OPT "" CACHE STRING "Optimisation flag for test sources only (e.g. -O1)")
# The sanitizer builds compile without optimisation, which more than halves their compile time;
# the few modules whose speed the tests feel (the signature scheme, the page store: HOT in
# zovuduv_module) keep this flag there so the suites still run at about their speed.
set(ZOVUDUV_HOT_OPT "" CACHE STRING "Optimisation flag for the HOT modules only (e.g. -O1)")
# Most of a source file's compile time goes into the headers it shares with its neighbours, so
# each module is compiled a few files at a time as one unit, which roughly halves the build.
# Off (-DZOVUDUV_UNITY=OFF) compiles every file alone, which also shows a file that leans on
# what an earlier file of its batch included or declared.
option(ZOVUDUV_UNITY "Compile each module's sources in batches" ON)
set(ZOVUDUV_UNITY_BATCH 24 CACHE STRING "Source files per batch when ZOVUDUV_UNITY is on")

# Puts a target's sources into batches. The batch files name their members relative to src/
# (CMake's own batches name them by absolute path), so two clones of the project in different
# folders write the same batch files and share the compiler cache. A source marked
# SKIP_UNITY_BUILD_INCLUSION, one with flags of its own or one from outside src/ keeps its own
# compile. Runs at the end of
# the calling folder's CMakeLists, once every source property there is set. GCC's
# -Wsubobject-linkage takes a file's own anonymous namespace for a header's once the file is
# included into a batch, so it is off there.
function(zovuduv_unity target)
  if(ZOVUDUV_UNITY)
    # A deferred call reads its arguments when it runs, so the name is written in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zovuduv_unity_batches [[${target}]])")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(zovuduv_unity_batches target)
  set(src_root "${PROJECT_SOURCE_DIR}/src/")
  string(LENGTH "${src_root}" root_length)
  get_target_property(sources ${target} SOURCES)
  set(members "")
  set(includes "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # As CMake's own batches do, a file with flags of its own (-mavx2, say) compiles alone.
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value "${source}" ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    string(FIND "${path}" "${src_root}" at)
    if(path MATCHES "\\.cpp$" AND NOT alone AND at EQUAL 0)
      string(SUBSTRING "${path}" ${root_length} -1 relative)
      list(APPEND members "${source}")
      list(APPEND includes "${relative}")
    endif()
  endforeach()
  list(LENGTH members total)
  set(batches "")
  set(start 0)
  while(start LESS total)
    math(EXPR stop "${start} + ${ZOVUDUV_UNITY_BATCH}")
    if(stop GREATER total)
      set(stop ${total})
    endif()
    math(EXPR last "${stop} - 1")
    set(text "// Generated: one batch of ${target}.\n")
    foreach(i RANGE ${start} ${last})
      list(GET includes ${i} relative)
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    list(LENGTH batches index)
    set(batch "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
    file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}" @ONLY)
    list(APPEND batches "${batch}")
    set(start ${stop})
  endwhile()
  if(members)
    set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
  endif()
endfunction()

function(zovuduv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(ZOVUDUV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 at -O3 reports impossible memcpy/memcmp sizes inside libstdc++'s own string and
  # algorithm code (char_traits.h, stl_algobase.h) that the inliner has not proven dead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
                           $<$<CONFIG:Release>:-Wno-restrict -Wno-stringop-overread>)
  endif()
  # Lock contracts (ZV_GUARDED_BY, ZV_REQUIRES, ...) are checked wherever clang builds.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# One precompiled header of GoogleTest/GoogleMock, built once and
# reused by every test binary: parsing gmock.h alone costs seconds per test file.
if(ZOVUDUV_BUILD_TESTS AND ZOVUDUV_PCH AND NOT TARGET zovuduv_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/zovuduv_test_pch.cpp "// Carries the test binaries' header.\n")
  add_library(zovuduv_test_pch OBJECT ${CMAKE_BINARY_DIR}/zovuduv_test_pch.cpp)
  target_link_libraries(zovuduv_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(zovuduv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  target_compile_options(zovuduv_test_pch PRIVATE ${ZOVUDUV_TEST_OPT})
  zovuduv_warnings(zovuduv_test_pch)
endif()

# Registers the GoogleTest binary `target` with CTest, one test per suite named
# "<module>:<suite>" (see gtest_suites.cmake), listed when CTest runs so that a build adds no
# listing step.
function(zovuduv_test_suites target module tsan_suites)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ZV_TEST_EXE \"$<TARGET_FILE:${target}>\")
set(ZV_TEST_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(ZV_TEST_NAME \"${target}\")
set(ZV_TEST_PREFIX \"${module}\")
set(ZV_TEST_TIMEOUT 1200)
set(ZV_TEST_TSAN \"${tsan_suites}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# zovuduv_module(<name> [HOT] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                 [TSAN_SUITES ...])
# Defines the library target zovuduv_<name> (e.g. core_block) and, when tests are on and
# *_test.cpp files exist in the current folder, the test binary zovuduv_<name>_test.
# TSAN_SUITES names the binary's suites that exercise threads sharing data (readers beside a
# writer, io loops, background loops): they carry the label `tsan`, and the target
# zovuduv_tsan_tests builds every binary that has one, so the ThreadSanitizer pass builds and
# runs only those. HOT marks a library whose speed the tests feel (ZOVUDUV_HOT_OPT).
function(zovuduv_module name)
  cmake_parse_arguments(ARG "HOT" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TSAN_SUITES" ${ARGN})
  set(target zovuduv_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  if(ARG_HOT AND ZOVUDUV_HOT_OPT)
    target_compile_options(${target} PRIVATE ${ZOVUDUV_HOT_OPT})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zovuduv_warnings(${target})
  zovuduv_unity(${target})

  if(ZOVUDUV_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_test ${tests})
      target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      # Paths of this build (zovuduv_test_paths.h) come from a generated header, not from
      # definitions on every test file's command line, so only the files that use them
      # depend on where the clone and its build folder are.
      target_include_directories(${target}_test PRIVATE ${CMAKE_BINARY_DIR}/generated)
      target_compile_options(${target}_test PRIVATE ${ZOVUDUV_TEST_OPT})
      zovuduv_warnings(${target}_test)
      zovuduv_unity(${target}_test)
      if(TARGET zovuduv_test_pch)
        target_precompile_headers(${target}_test REUSE_FROM zovuduv_test_pch)
        # With the header precompiled GCC 12 inlines std::string copies of test tables
        # differently and reports out-of-bounds memcpy inside char_traits.h that cannot happen.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
          target_compile_options(${target}_test PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
        endif()
      endif()
      zovuduv_test_suites(${target}_test ${name} "${ARG_TSAN_SUITES}")
      if(ARG_TSAN_SUITES)
        set_property(GLOBAL APPEND PROPERTY ZOVUDUV_TSAN_TEST_TARGETS ${target}_test)
      endif()
    endif()
  endif()
endfunction()
