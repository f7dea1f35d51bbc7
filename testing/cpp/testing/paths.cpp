/*
 * Turns the build's path macros into functions; an undefined macro gives an empty string, so
 * callers test for emptiness, not null.
 */
#include "testing/paths.hpp"

namespace testing_support {

const char* source_dir() {
#ifdef ORVANE_SOURCE_DIR
  return ORVANE_SOURCE_DIR;
#else
  return "";
#endif
}

const char* test_data_dir() {
#ifdef ORVANE_TEST_DATA_DIR
  return ORVANE_TEST_DATA_DIR;
#else
  return "";
#endif
}

const char* test_python() {
#ifdef ORVANE_TEST_PYTHON
  return ORVANE_TEST_PYTHON;
#else
  return "";
#endif
}

}  // namespace testing_support
