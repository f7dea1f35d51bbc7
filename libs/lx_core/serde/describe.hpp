#pragma once
// The reader and writer read the declarations of records (Describe), which the debug
// printer reads too: declared below both, in lx_core/describe.

#include "lx_core/describe/describe.hpp"
