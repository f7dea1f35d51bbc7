#pragma once
// Rows and topic maps as the data service sends them.

#include <string>
#include <unordered_map>

#include "orvane/rows/row.hpp"

namespace orvane::datasource {

// One record of a data series: field name -> text.
using Row = rows::Row;
using Rows = rows::Rows;
// Topic text -> rows in the order of the answer (keys in no defined order).
using TopicMap = std::unordered_map<std::string, Rows>;

}  // namespace orvane::datasource
