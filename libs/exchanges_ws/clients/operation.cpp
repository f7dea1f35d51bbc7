/*
 * Serializes a request frame, inserting args before op because Boost.JSON writes object members in
 * the order they were inserted.
 */
#include "exchanges_ws/clients/operation.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace exchanges_ws {

std::string operation_message(boost::json::array args, std::string_view op) {
  boost::json::object o;
  o["args"] = std::move(args);
  o["op"] = boost::json::string_view(op.data(), op.size());
  return boost::json::serialize(o);
}

}  // namespace exchanges_ws
