#pragma once
// A list of records read from an exchange's reply in which a record that does
// not read is skipped instead of failing the whole list.
//
//   struct OpenOrders { SkippingList<Order> list; };
//
// It is a std::vector<T> with one more member: how many records were skipped.
// Skipping is logged as one warning per list (target "lx_core::serde"),
// counting the skipped records and naming the first few by their position,
// the reader's error and the start of their text, so a reply of thousands of
// bad records costs one log line. Anything that is not a list is an
// error as for std::vector<T>; a record that is not even valid JSON ends the
// read as before, since nothing after it can be trusted.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_core::serde {

template <class T>
struct SkippingList : std::vector<T> {
  using std::vector<T>::vector;
  SkippingList() = default;
  SkippingList(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose

  std::size_t skipped = 0;  // records of the reply that did not read
};

// The debug form of the plain list: [a, b].
template <class T>
void debug_fmt(fmt::DebugWriter& w, const SkippingList<T>& v) {
  w.list().entries(v).finish();
}

namespace detail {

// Collects what one list skipped and logs it as one warning.
class SkipReport {
 public:
  static constexpr std::size_t kNamed = 3;        // records named in the warning
  static constexpr std::size_t kExcerpt = 160;    // bytes of each record's text shown

  void add(std::size_t index, std::string_view raw, const JsonError& error);
  // Logs the warning when anything was skipped; `total` counts every record.
  void finish(std::size_t total) const;
  std::size_t count() const noexcept { return count_; }

 private:
  std::size_t count_ = 0;
  std::string named_;
};

}  // namespace detail

template <class T>
struct Codec<SkippingList<T>> {
  static bool read(Reader& r, SkippingList<T>& out) {
    const int c = r.peek_ws();
    if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
    if (c != '[') return r.peek_invalid_type("a sequence");
    if (!r.enter()) return false;
    detail::SkipReport report;
    std::size_t index = 0;
    bool first = true;
    bool ok = true;
    for (;; ++index) {
      const int k = r.next_element(first);
      if (k < 0) {
        ok = false;
        break;
      }
      if (k == 0) break;
      std::string_view raw;
      if (!r.capture_any(raw)) {
        ok = false;
        break;
      }
      auto one = from_str<T>(raw);
      if (one) {
        out.push_back(std::move(one).value());
      } else {
        report.add(index, raw, one.error());
      }
    }
    r.leave();
    if (!ok) {
      r.claim_after_seq();
      return false;
    }
    if (!r.end_seq()) return false;
    out.skipped = report.count();
    report.finish(index);
    return true;
  }

  static void write(Writer& w, const SkippingList<T>& v) {
    write_value(w, static_cast<const std::vector<T>&>(v));
  }
};

}  // namespace lx_core::serde

// The debug form of the list is that of its records' vector.
template <class T>
struct lx_core::fmt::Debug<lx_core::serde::SkippingList<T>> : Debug<std::vector<T>> {};
