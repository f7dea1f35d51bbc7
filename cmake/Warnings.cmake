# Warning set shared by every target of the project.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(ORVANE_WERROR)
  target_compile_options(orvane_warnings INTERFACE -Werror)
endif()

# Helper: a library whose sources are every .cpp below a folder.
function(orvane_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# GCC 12 pairs a coroutine frame's own operator delete with the global
# operator new when it inlines a coroutine that can finish before its first
# suspension (Asio's awaitable frames allocate and free through their own
# class operators), and warns about a mismatch that does not exist. The
# libraries whose coroutines it inlines that way link this.
add_library(orvane_coroutine_frames INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orvane_coroutine_frames INTERFACE -Wno-mismatched-new-delete)
endif()
