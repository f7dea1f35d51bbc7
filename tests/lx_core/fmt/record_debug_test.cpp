/*
 * Checks how a record's field declaration drives its debug text. A Describe specialization pairs a
 * type with a name and a tuple of member pointers, and debug_string follows it through nested
 * records, optionals and vectors. A type with a debug_fmt of its own is printed by that function
 * instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/describe/describe.hpp"

namespace {

struct Leg {
  std::string symbol;
  double qty = 0;
};
struct Ticket {
  std::string id;
  std::optional<Leg> leg;
  std::vector<int> tags;
};
struct Secretive {
  std::string key;
  std::string secret;
};
// Found through its argument's namespace, so it has to stay beside Secretive. It writes key alone,
// although the declaration below lists both fields.
void debug_fmt(lx_core::fmt::DebugWriter& w, const Secretive& s) {
  w.struct_("Secretive").field("key", s.key).finish();
}

}  // namespace

template <>
struct lx_core::serde::Describe<Leg> {
  static constexpr std::string_view name = "Leg";
  static constexpr auto fields = std::make_tuple(field<&Leg::symbol>("symbol").key("s"), field<&Leg::qty>("qty"));
};
template <>
struct lx_core::serde::Describe<Ticket> {
  static constexpr std::string_view name = "Ticket";
  static constexpr auto fields = std::make_tuple(field<&Ticket::id>("id").key("ticketId"),
                                                 field<&Ticket::leg>("leg"), field<&Ticket::tags>("tags"));
};
template <>
struct lx_core::serde::Describe<Secretive> {
  static constexpr std::string_view name = "Secretive";
  static constexpr auto fields =
      std::make_tuple(field<&Secretive::key>("key"), field<&Secretive::secret>("secret"));
};

TEST(RecordDebug, PrintsDeclaredFieldsByNameNotJsonKey) {
  Ticket t{"T\"1", Leg{"BTCUSDT", 2}, {1, 2}};
  EXPECT_EQ(lx_core::fmt::debug_string(t),
            "Ticket { id: \"T\\\"1\", leg: Some(Leg { symbol: \"BTCUSDT\", qty: 2.0 }), tags: [1, 2] }");
  // Passing true asks for the many-line form: four spaces of indent and a comma after the last
  // field too, while an empty vector stays [].
  EXPECT_EQ(lx_core::fmt::debug_string(Ticket{"x", std::nullopt, {}}, true),
            "Ticket {\n    id: \"x\",\n    leg: None,\n    tags: [],\n}");
}

TEST(RecordDebug, OwnDebugFormWinsOverTheDeclaration) {
  EXPECT_EQ(lx_core::fmt::debug_string(Secretive{"k", "hunter2"}), "Secretive { key: \"k\" }");
}
