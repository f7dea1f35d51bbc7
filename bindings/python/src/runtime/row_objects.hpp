#pragma once
// The Python rows of a playback: a list holding one dict per handler call.
//
// A backtest hands the row of every step to two or three handlers, each of
// which must see the row as the data service sent it. Rows of each layout
// (the candles, each data series) have a list and dict of their own. Most handlers read the
// row and let go of it; a list and dict that only this class still holds,
// and whose contents are still exactly what it put in, cannot be told from
// new ones, so they are handed out again (filled with the next row's values
// when the step moves on; a value text that only they hold takes the next
// text in place, within the room it was made with). Anything a handler kept,
// or changed, is left to it and new objects are made.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane/runtime/backtest_data.hpp"

namespace orvane::bindings::runtime {

class RowObjects {
 public:
  // Everything here runs with the interpreter lock held, destruction too.
  RowObjects() = default;
  ~RowObjects() { clear(); }
  RowObjects(const RowObjects&) = delete;
  RowObjects& operator=(const RowObjects&) = delete;

  // A list of one dict holding `row`, the row numbered `index` of the
  // playback; calls with the same number hand over the same row. The list
  // is borrowed: it is held here until the next call or `clear`.
  PyObject* rows(const orvane::rows::RowView& row, std::size_t index);

  // Drops every object held.
  void clear();

 private:
  struct Field {
    nanobind::object key;
    nanobind::object value;  // what the dict was given for this field
    std::size_t room = 0;    // characters value can take in place
    // The state word value had when made here, when it could then take
    // texts in place (a compact ASCII str, not interned); 0 otherwise. The
    // same word later means none of those flags changed.
    std::uint32_t state = 0;
    bool changed = true;  // value differs from the previous row's
  };
  // The objects of the rows of one layout: the rows of several topics (a
  // series between candles) each find theirs as they come.
  struct Slot {
    std::vector<Field> fields;
    // The field names the keys were made for: rows of one layout share them.
    const orvane::rows::RowLayout* layout = nullptr;
    std::uint64_t layout_id = 0;  // never reused, unlike an address
    nanobind::object list;
    nanobind::object dict;
    std::uint64_t version = 0;                 // the dict's version after our last change
    std::optional<std::size_t> loaded;         // the number of the row the objects hold
    std::uint64_t used = 0;                    // when last used, to let the oldest go
    // The shape of the row held as numbers the fields hold, when they
    // hold one whole: its own texts are in place.
    const orvane::rows::RowShape* shape = nullptr;
  };
  // A new value object of `text` for `f`.
  static void set_value(Field& f, std::string_view text);

  // The slot of `row`'s layout: the one made for it, or a new or the least
  // recently used one.
  Slot& slot_of(const orvane::rows::RowView& row);
  // True when the list and dict are held by nothing else and hold exactly
  // what was put in.
  static bool untouched(const Slot& s);
  // Puts `row` into the fields, reusing the key and value objects whose
  // texts did not change (and rewriting values nothing else can see when
  // `reusable`); true when the keys are the ones already in place.
  static bool load(Slot& s, const orvane::rows::RowView& row, bool reusable);
  // `load` and `refill` in one pass, for a row of the layout in place while
  // the list and dict are reusable.
  static void load_in_place(Slot& s, const orvane::rows::RowView& row);
  // load_in_place for a row held as numbers of `shape`.
  static void load_packed(Slot& s, const orvane::rows::RowShape& shape, const orvane::rows::PackedHead* head);
  // Whether the value of `f`, `a`, may take another text in place.
  static bool in_place(const Field& f, const PyASCIIObject* a);
  // A value of `f` that could not take `text` in place: compared, and made
  // anew and given to the dict when it differs.
  [[gnu::noinline]] static void reload(Slot& s, Field& f, std::string_view text);
  // Gives the dict the fields' values in place.
  static void refill(Slot& s);
  // Fresh list and dict from the fields.
  static void build(Slot& s);
  static void seal(Slot& s);  // notes the dict's state after a change of ours
  static void drop(Slot& s);  // lets go of the list and dict

  // A backtest plays a few layouts: more than this many let the least
  // recently used one go.
  static constexpr std::size_t kMostSlots = 16;
  std::vector<Slot> slots_;
  Slot* last_ = nullptr;  // the slot of the row before
  std::uint64_t clock_ = 0;
};

}  // namespace orvane::bindings::runtime
