#pragma once
// The deserializer helpers, declared with the reader they drive, in
// serde/deserializer.hpp.

#include "lx_core/serde/deserializer.hpp"
