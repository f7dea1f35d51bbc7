#include "runtime/row_objects.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "bridge/gil.hpp"
#include "orvane/rows/packed_text.hpp"
#include "runtime/handler.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

// Whether `s` (a str made by text_to_py) holds exactly `text`. Only plain
// ASCII strs are compared; anything else counts as changed and is made anew.
bool holds(PyObject* s, std::string_view text) {
  if (!PyUnicode_IS_COMPACT_ASCII(s) || static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) != text.size()) return false;
  // Row texts are short: a plain loop beats a library call.
  const char* data = static_cast<const char*>(PyUnicode_DATA(s));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (data[i] != text[i]) return false;
  }
  return true;
}

// Copies the `n` bytes at `from` to `to` when they are plain ASCII, with
// two overlapping moves of Word (n between its width and twice that); false
// (nothing written) otherwise. The moves also serve the check.
template <class Word>
[[gnu::always_inline]] inline bool copy_ascii_words(char* to, const char* from, std::size_t n) {
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080ull);
  Word head, tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  if (((head | tail) & kHigh) != 0) return false;
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
  return true;
}

// Copies `text` to `to` when every byte of it is plain ASCII; false (nothing
// written) otherwise. Row values are short: no library call for them.
[[gnu::always_inline]] inline bool copy_ascii(char* to, std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 8 && n <= 16) return copy_ascii_words<std::uint64_t>(to, text.data(), n);
  if (n >= 4 && n < 8) return copy_ascii_words<std::uint32_t>(to, text.data(), n);
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if (high >= 0x80) return false;
  std::memcpy(to, text.data(), n);
  return true;
}

// Room, in characters, of the value strs made here: a text of another
// length up to this one still fits in place.
constexpr std::size_t kValueRoom = orvane::rows::packed_text::kNumberRoom;

// A new str of `text` (a new reference; null with the Python error set) and
// the room it has, in characters. A plain ASCII text up to kValueRoom gets
// that room, anything else only its own length.
PyObject* new_value(std::string_view text, std::size_t& room) {
  const std::size_t n = text.size();
  if (n > 0 && n <= kValueRoom) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(kValueRoom), 127);
    if (s == nullptr) return nullptr;
    auto* a = reinterpret_cast<PyASCIIObject*>(s);
    char* data = reinterpret_cast<char*>(a + 1);
    if (copy_ascii(data, text)) {
      data[n] = '\0';
      a->length = static_cast<Py_ssize_t>(n);
      room = kValueRoom;
      return s;
    }
    Py_DECREF(s);
  }
  PyObject* s = text_to_py(text);
  if (s != nullptr) room = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  return s;
}

// A compact ASCII str, not interned.
[[gnu::always_inline]] inline bool plain_ascii(const PyASCIIObject* a) {
  return a->state.compact && a->state.ascii && !a->state.interned;
}

// Writes `text` into `a`, a compact ASCII str that nothing else can see,
// with `room` characters of room: false (nothing changed) when the text is
// empty, does not fit, is not plain ASCII, or `a` has a cached wide form.
[[gnu::always_inline]] inline bool write_text(PyASCIIObject* a, std::string_view text, std::size_t room) {
  const std::size_t n = text.size();
  if (n == 0 || n > room) return false;
#if PY_VERSION_HEX < 0x030C0000
  if (a->wstr != nullptr) return false;
#endif
  // A compact ASCII str keeps its characters right behind its header, ended
  // by a NUL.
  char* data = reinterpret_cast<char*>(a + 1);
  if (!copy_ascii(data, text)) return false;
  if (static_cast<std::size_t>(a->length) != n) {
    data[n] = '\0';
    a->length = static_cast<Py_ssize_t>(n);
  }
  a->hash = -1;
  return true;
}

// Gives `s` the text `text` in place, when that cannot be seen: `s` is a
// plain ASCII str with `room` characters of room (see new_value) that
// nothing but `holders` references (and the caller knows all of them), not
// interned, without a cached wide form, and `text` is plain ASCII, not empty
// and fits the room. Its length follows the text and its cached hash is
// reset. False (nothing changed) when any of that does not hold.
[[gnu::always_inline]] inline bool rewrite(PyObject* s, std::string_view text, std::size_t room,
                                           Py_ssize_t holders) {
  if (Py_REFCNT(s) != holders || !PyUnicode_CheckExact(s)) return false;
  auto* a = reinterpret_cast<PyASCIIObject*>(s);
  return plain_ascii(a) && write_text(a, text, room);
}

// The state word of `s` when it is a compact ASCII str, not interned, that
// rewrite could give another text; 0 otherwise (no str of that kind has a
// zero state word: its compact and ascii flags are set).
std::uint32_t rewritable_state(PyObject* s) {
  if (!PyUnicode_CheckExact(s)) return 0;
  auto* a = reinterpret_cast<PyASCIIObject*>(s);
  if (!plain_ascii(a)) return 0;
  std::uint32_t word;
  static_assert(sizeof(a->state) == sizeof(word));
  std::memcpy(&word, &a->state, sizeof(word));
  return word;
}

// Dicts of this interpreter carry a version that every change moves on, so
// one comparison tells whether a dict was touched.
#if PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersions = true;
std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#else
constexpr bool kDictVersions = false;
std::uint64_t dict_version(PyObject*) { return 0; }
#endif

}  // namespace

RowObjects::Slot& RowObjects::slot_of(const orvane::rows::RowView& row) {
  const std::uint64_t id = row.layout_id();
  if (last_ != nullptr && last_->layout_id == id) return *last_;
  Slot* found = nullptr;
  for (Slot& s : slots_) {
    if (s.layout_id == id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) {
    if (slots_.size() < kMostSlots) {
      // Slots never move while in use: room for all is made with the first.
      if (slots_.capacity() < kMostSlots) slots_.reserve(kMostSlots);
      found = &slots_.emplace_back();
    } else {
      found = &slots_.front();
      for (Slot& s : slots_)
        if (s.used < found->used) found = &s;
    }
    // The slot's objects were made for another layout: the usual load
    // finds its keys do not match.
    found->layout_id = id;
    found->layout = nullptr;
    found->shape = nullptr;
    found->loaded.reset();
  }
  return *found;
}

PyObject* RowObjects::rows(const orvane::rows::RowView& row, std::size_t index) {
  Slot& s = slot_of(row);
  last_ = &s;
  s.used = ++clock_;
  const bool reusable = s.list.is_valid() && untouched(s);
  if (s.loaded != index) {
    try {
      if (reusable && s.layout == &row.layout()) {
        // The usual step: the next row of the same layout into objects
        // nothing else holds. A layout never changes, and load made one
        // field per name of it: the layout itself is not read again.
        load_in_place(s, row);
        seal(s);
      } else if (load(s, row, reusable) && reusable) {
        refill(s);
      } else {
        build(s);
      }
    } catch (...) {
      // The fields may be half loaded: the dict is never handed out again.
      drop(s);
      s.loaded.reset();
      s.shape = nullptr;
      throw;
    }
    s.loaded = index;
  } else if (!reusable) {
    build(s);
  }
  return s.list.ptr();
}

void RowObjects::drop(Slot& s) {
  s.list.reset();
  s.dict.reset();
}

void RowObjects::clear() {
  slots_.clear();
  last_ = nullptr;
}

bool RowObjects::untouched(const Slot& s) {
  PyObject* list = s.list.ptr();
  PyObject* dict = s.dict.ptr();
  if (Py_REFCNT(list) != 1 || PyList_GET_SIZE(list) != 1 || PyList_GET_ITEM(list, 0) != dict) return false;
  // Held by the list and by this class.
  if (Py_REFCNT(dict) != 2) return false;
  if (kDictVersions) return dict_version(dict) == s.version;
  if (PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(s.fields.size())) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  std::size_t i = 0;
  // The objects compared are held here, so an address cannot have been
  // reused by another object.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (i >= s.fields.size() || key != s.fields[i].key.ptr() || value != s.fields[i].value.ptr()) return false;
    ++i;
  }
  return i == s.fields.size();
}

bool RowObjects::load(Slot& s, const orvane::rows::RowView& row, bool reusable) {
  // A value held by this class and the dict only (when the dict is ours
  // alone) takes the new text in place.
  const Py_ssize_t holders = reusable ? 2 : 1;
  const std::size_t n = row.size();
  // Keys are strs nothing can change: those made for this layout still hold
  // its names.
  const bool known_layout = s.layout == &row.layout() && s.fields.size() == n;
  bool same_keys = n == s.fields.size();
  s.fields.resize(n);
  s.layout = nullptr;  // until every key is in place
  s.shape = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Field& f = s.fields[i];
    const std::string_view text = row.value(i);
    if (!known_layout && (!f.key.is_valid() || !holds(f.key.ptr(), row.name(i)))) {
      // Interned: a handler's lookup with its own constant finds the key
      // by identity.
      PyObject* key = bridge::own(text_to_py(row.name(i))).release().ptr();
      PyUnicode_InternInPlace(&key);
      f.key = nb::steal(key);
      same_keys = false;
    }
    f.changed = false;
    // A text nothing else sees is rewritten without comparing first: most
    // texts of a row change from one row to the next.
    if (f.value.is_valid() &&
        ((same_keys && rewrite(f.value.ptr(), text, f.room, holders)) || holds(f.value.ptr(), text)))
      continue;
    set_value(f, text);
    f.changed = true;
  }
  s.layout = &row.layout();
  return same_keys;
}

[[gnu::flatten]] void RowObjects::load_in_place(Slot& s, const orvane::rows::RowView& row) {
  const std::size_t n = s.fields.size();
  if (n == 0) return;
  const orvane::rows::RowShape* shape = row.shape();
  if (shape != nullptr) {
    load_packed(s, *shape, row.packed_head());
    return;
  }
  // The values lie back to back: each begins where the one before ends.
  const char* text = row.value(0).data();
  const std::uint32_t* ends = row.ends();
  std::uint32_t begin = 0;
  Field* f = s.fields.data();
  for (std::size_t i = 0; i < n; ++i, ++f) {
    const std::uint32_t end = ends[i];
    const char* from = text + begin;
    const std::size_t size = end - begin;
    begin = end;
    // A value held by this class and the dict only, whose state word is
    // still the one it was made with (see rewritable_state: one comparison
    // stands for "compact, ASCII, not interned"; a str's type cannot be
    // reassigned), takes the text in place (see write_text) without
    // comparing first, as most texts of a row change from one row to the
    // next.
    PyObject* v = f->value.ptr();
    auto* a = reinterpret_cast<PyASCIIObject*>(v);
    if (in_place(*f, a) && write_text(a, std::string_view(from, size), f->room)) continue;
    reload(s, *f, std::string_view(from, size));
  }
  s.shape = nullptr;
}

// A row held as numbers: each number and time is written straight into the
// str that takes it, and the row's own texts ("confirm": "true"), the same
// for every row of its shape, are left where they are when the row before
// was of that shape.
void RowObjects::load_packed(Slot& s, const orvane::rows::RowShape& shape, const orvane::rows::PackedHead* head) {
  orvane::rows::packed_text::FieldWriter fields(shape, head);
  const bool same_shape = s.shape == &shape;
  s.shape = nullptr;  // until every field is in place
  Field* f = s.fields.data();
  for (std::size_t i = 0, n = s.fields.size(); i < n; ++i, ++f) {
    PyObject* v = f->value.ptr();
    auto* a = reinterpret_cast<PyASCIIObject*>(v);
    const bool ours = in_place(*f, a);
    if (fields.text_next()) {
      const std::string_view text = fields.take_text();
      if ((ours && (same_shape || write_text(a, text, f->room)))) continue;
      reload(s, *f, text);
      continue;
    }
    if (ours && f->room >= orvane::rows::packed_text::kNumberRoom) {
      // A compact ASCII str keeps its characters right behind its header;
      // its room takes a number's longest text and the words written past
      // it.
      char* data = reinterpret_cast<char*>(a + 1);
      const std::size_t size = fields.write_number(data);
      if (size != 0) [[likely]] {
        data[size] = '\0';
        a->length = static_cast<Py_ssize_t>(size);
        a->hash = -1;
        continue;
      }
      // An empty text is never a str of ours: the one written over is
      // replaced.
      reload(s, *f, std::string_view());
      continue;
    }
    char written[orvane::rows::packed_text::kNumberRoom];
    const std::string_view text(written, fields.write_number(written));
    if (ours && write_text(a, text, f->room)) continue;
    reload(s, *f, text);
  }
  s.shape = &shape;
}

// Whether the value of `f` (`a`) is held by this class and the dict only and
// its state word is still the one it was made with (see rewritable_state:
// one comparison stands for "compact, ASCII, not interned"; a str's type
// cannot be reassigned), with no cached wide form: its characters may then
// be written over.
bool RowObjects::in_place(const Field& f, const PyASCIIObject* a) {
  std::uint32_t word;
  std::memcpy(&word, &a->state, sizeof(word));
#if PY_VERSION_HEX < 0x030C0000
  if (a->wstr != nullptr) return false;
#endif
  return Py_REFCNT(reinterpret_cast<const PyObject*>(a)) == 2 && word == f.state;
}

void RowObjects::reload(Slot& s, Field& f, std::string_view text) {
  if (holds(f.value.ptr(), text)) return;
  set_value(f, text);
  if (PyDict_SetItem(s.dict.ptr(), f.key.ptr(), f.value.ptr()) != 0) throw nb::python_error();
}

void RowObjects::set_value(Field& f, std::string_view text) {
  std::size_t room = 0;
  f.value = bridge::own(new_value(text, room));
  f.room = room;
  f.state = rewritable_state(f.value.ptr());
}

void RowObjects::refill(Slot& s) {
  PyObject* dict = s.dict.ptr();
  for (const Field& f : s.fields) {
    if (!f.changed) continue;  // the dict holds it already
    if (PyDict_SetItem(dict, f.key.ptr(), f.value.ptr()) != 0) {
      // The dict may be half updated: never hand it out again.
      drop(s);
      throw nb::python_error();
    }
  }
  seal(s);
}

void RowObjects::build(Slot& s) {
  drop(s);
  nb::object dict = bridge::own(PyDict_New());
  for (const Field& f : s.fields) {
    if (PyDict_SetItem(dict.ptr(), f.key.ptr(), f.value.ptr()) != 0) throw nb::python_error();
  }
  nb::object list = bridge::own(PyList_New(1));
  PyList_SET_ITEM(list.ptr(), 0, dict.inc_ref().ptr());
  s.list = std::move(list);
  s.dict = std::move(dict);
  seal(s);
}

void RowObjects::seal(Slot& s) { s.version = dict_version(s.dict.ptr()); }

}  // namespace orvane::bindings::runtime
