#pragma once
// The performance record of a run (Performance): declared with the traders
// that fill it in, in trader/performance.hpp.

#include "orvane/trader/orders/performance.hpp"
