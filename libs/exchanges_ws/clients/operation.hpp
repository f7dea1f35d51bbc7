#pragma once
// The request frame of the streams that name their operation in "op":
// {"args":args,"op":op}, compact, members in ascending order of their keys.

#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace exchanges_ws {

std::string operation_message(boost::json::array args, std::string_view op);

}  // namespace exchanges_ws
