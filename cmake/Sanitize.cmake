# The sanitizer build (scripts/sanitize): every object and link of the tree
# instrumented alike, since ThreadSanitizer misses races through code it did
# not see and AddressSanitizer's container checks need both sides built with it.
# Each test's time limit: the sanitizers run the tests several times slower.
set(ORVANE_TEST_TIMEOUT 120)
set(ORVANE_TEST_SLOWDOWN 1)
if(ORVANE_SANITIZE STREQUAL "")
  return()
endif()
set(ORVANE_TEST_TIMEOUT 900)
if(ORVANE_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns of every std::atomic_thread_fence, which
  # ThreadSanitizer does not model; the one that matters (Asio's reference
  # count) is named in scripts/tsan.supp.
  set(_sanitize_flags -fsanitize=thread)
  add_compile_options(-Wno-tsan)
elseif(ORVANE_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the test that met it, as an ASan error does.
  set(_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
else()
  message(FATAL_ERROR "ORVANE_SANITIZE is \"thread\" or \"address\", not \"${ORVANE_SANITIZE}\"")
endif()
# -O1 inlines Asio's coroutine frame allocator, which GCC 12 then takes for
# a mismatched delete (the test suites silence it for the same reason).
add_compile_options(${_sanitize_flags} -fno-omit-frame-pointer -Wno-mismatched-new-delete)
# How many times longer a test that waits for a volume of work to be done
# gives it (tests/CMakeLists.txt): ThreadSanitizer slows a stream's hot path
# some twenty times, and the flood tests run side by side.
if(ORVANE_SANITIZE STREQUAL "thread")
  set(ORVANE_TEST_SLOWDOWN 12)
else()
  set(ORVANE_TEST_SLOWDOWN 4)
endif()
add_link_options(${_sanitize_flags})
