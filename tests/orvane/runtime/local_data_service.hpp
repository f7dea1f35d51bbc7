#pragma once
#include "testing/local_data_service.hpp"

namespace orvane::runtime::testing_fixtures {
using testing_support::LocalDataService;
}  // namespace orvane::runtime::testing_fixtures
