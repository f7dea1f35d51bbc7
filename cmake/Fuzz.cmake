# The fuzzing build (scripts/fuzz): clang, every library instrumented for
# libFuzzer's coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer; the targets of fuzz/ add libFuzzer's main.
option(ORVANE_BUILD_FUZZ "Build the fuzz targets of fuzz/ (clang only)" OFF)
if(NOT ORVANE_BUILD_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVANE_BUILD_FUZZ takes clang (scripts/fuzz configures it), not ${CMAKE_CXX_COMPILER_ID}")
endif()
if(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_BUILD_FUZZ brings its own sanitizers; leave ORVANE_SANITIZE empty")
endif()
# Undefined behaviour is a finding, as a memory error is. The check of calls
# through function pointers of another type is left out: clang 14 cannot
# emit it in coroutines ("Cannot represent a difference across sections").
# The warning set is GCC's: clang knows not every option of it.
set(_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize=function)
add_compile_options(-fsanitize=fuzzer-no-link ${_fuzz_sanitize} -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -Wno-unknown-warning-option)
add_link_options(${_fuzz_sanitize})
