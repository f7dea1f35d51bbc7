#pragma once
// Where the test build finds the source tree, the test data and the Python
// interpreter that runs the services of testing/. Kept out of compile
// definitions so test objects compile alike in every checkout and share the
// compile cache; empty texts when the build did not say.

namespace testing_support {

const char* source_dir();
const char* test_data_dir();
const char* test_python();

}  // namespace testing_support
