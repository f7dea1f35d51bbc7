#pragma once
// What the unsettled file's store (unsettled_orders.cpp) shares with the
// reading and writing of the file's and the journal's text
// (unsettled_format.cpp): a journal record's framing, the id a journal's
// head names, and the plain open of a file that is never waited on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orvane/trader/unsettled_orders.hpp"

namespace orvane::trader::exchange_trader::unsettled_detail {

inline constexpr const char* kTarget = "orvane::trader::exchange_trader";

// A journal record's head: its JSON's length and CRC-32, each in 8
// hexadecimal digits, and a space after each.
inline constexpr std::size_t kRecordHead = 18;

// What stands at the start of `rest`: a whole record (its JSON `length`
// bytes long), the start of one the text's end cuts short, or something
// that is not a record (`why`).
struct Frame {
  enum Kind { Whole, Cut, Broken } kind;
  std::size_t length = 0;
  const char* why = "";
};
Frame frame_at(std::string_view rest, bool text_ends_here);

// The id a journal's head record names, or none where `payload` is not one.
std::optional<std::string> head_id(std::string_view payload);

// The records of `text`, which begins at byte `base` of the journal (a
// record boundary), as parse_journal reads them; `damage_passed` counts
// the stretches named in `damage` that lie before `good` (those after it are
// read again by a later look).
JournalRead read_records(std::string_view text, std::size_t base, std::size_t& damage_passed);

// Opens the regular file `path` (never waited on, never through a link)
// into `fd`; -1 and no error where nothing has the name, an error (one
// that is not_a_file() where the name is not a file) where it does not
// open.
std::error_code open_existing(const std::string& path, int flags, int& fd);

// An owner id names a file beside the unsettled file: 1 to 32 lower-case
// hexadecimal digits, nothing else. A journal's id is one too.
bool owner_id_reads(std::string_view id);

}  // namespace orvane::trader::exchange_trader::unsettled_detail
