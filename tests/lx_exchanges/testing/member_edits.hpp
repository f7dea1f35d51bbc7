#pragma once
// Records written member by member with edits, and seeded mutations of an
// order record's members that may hold no value, for the tests of every
// exchange's order records.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace lx_exchanges::test {

// Members as (key, raw JSON) pairs.
using Members = std::vector<std::pair<std::string, std::string>>;
// Members replaced (raw JSON), removed (nullopt) or, when new, added at the end.
using Edits = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The object of `members` with `edits` applied.
inline std::string object_json(const Members& members, const Edits& edits = {}) {
  std::string out = "{";
  std::map<std::string, std::optional<std::string>> changes(edits.begin(), edits.end());
  auto add = [&out](const std::string& k, const std::string& v) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  };
  for (const auto& [k, v] : members) {
    auto it = changes.find(k);
    if (it == changes.end()) {
      add(k, v);
    } else {
      if (it->second) add(k, *it->second);
      changes.erase(it);
    }
  }
  for (const auto& [k, v] : changes)
    if (v) add(k, *v);
  return out + "}";
}

// Seeded mutations of an order record's members that may hold no value:
// each round starts from `base` and leaves every member of `blank` as it is
// or makes it "", "0" or missing, and sets the filled quantity `filled` to
// "0" or leaves it, so about half the rounds read an order with nothing
// filled. `kept(key)` tells whether a round left a member of `blank` alone.
struct NoValueRound {
  Edits edits;
  std::vector<std::string> changed;
  bool nothing_filled = false;
  bool kept(const std::string& key) const {
    for (const auto& k : changed)
      if (k == key) return false;
    return true;
  }
  void set(const std::string& key, std::optional<std::string> value) {
    for (auto& [k, v] : edits) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    edits.emplace_back(key, std::move(value));
  }
};
inline std::vector<NoValueRound> no_value_rounds(const std::vector<std::string>& blank, const std::string& filled,
                                                 std::uint32_t seed, const Edits& base = {}, int rounds = 200) {
  std::mt19937 gen(seed);
  std::vector<NoValueRound> out;
  for (int i = 0; i < rounds; ++i) {
    NoValueRound round;
    round.edits = base;
    for (const auto& key : blank) {
      const auto pick = gen() % 4;
      if (pick == 3) continue;
      round.set(key, pick == 0 ? std::optional<std::string>(R"("")")
                     : pick == 1 ? std::optional<std::string>(R"("0")")
                                 : std::nullopt);
      round.changed.push_back(key);
    }
    round.nothing_filled = gen() % 2 == 0;
    if (round.nothing_filled) round.set(filled, R"("0")");
    out.push_back(std::move(round));
  }
  return out;
}

}  // namespace lx_exchanges::test
