#pragma once
// The reader and writer read the text tables of enumerations (EnumInfo), which the debug
// printer reads too: declared below both, in lx_core/describe.

#include "lx_core/describe/enum_table.hpp"
