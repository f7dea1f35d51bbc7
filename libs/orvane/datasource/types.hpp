#pragma once
// Rows and topic maps as the data service sends them.

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::datasource {

// One record of a data series: field name -> text.
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;
// Topic text -> rows in the order of the answer (keys in no defined order).
using TopicMap = std::unordered_map<std::string, Rows>;

}  // namespace orvane::datasource
