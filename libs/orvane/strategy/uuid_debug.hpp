#pragma once
// Request identifiers and their debug form: the hyphenated lower-case
// hexadecimal text, unquoted ("67e55044-10b1-426f-9247-bb680e5fe0c8").

#include <boost/uuid/uuid.hpp>

#include "lx_core/fmt/debug.hpp"

namespace orvane::strategy {

using Uuid = boost::uuids::uuid;

// A fresh random (version 4) identifier.
Uuid new_request_id();

}  // namespace orvane::strategy

template <>
struct lx_core::fmt::Debug<boost::uuids::uuid> {
  static void fmt(DebugWriter& w, const boost::uuids::uuid& id);
};
