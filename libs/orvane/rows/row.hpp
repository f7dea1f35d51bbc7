#pragma once
// A row as the data service sends it: field name -> text.

#include <map>
#include <string>
#include <vector>

namespace orvane::rows {

using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

}  // namespace orvane::rows
