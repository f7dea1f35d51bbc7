#pragma once
// The parts of a data series' cache file: a window that carries a series on
// past what its file holds writes its rows and the spans it adds as the
// file's next part, and a reader joins each part's spans to the file's.

#include <optional>

#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime::cache_internal {

// The spans of `merged` (what a write makes of a series' file) that `disk`
// (the file and its parts as read under the write's lock, `now`) lacks,
// when the write may go as the file's next part: the file read sound and as
// written, with fewer than kMaxParts parts; `merged` holding the file's rows
// and after them rows that start and end after its last; every span added
// reaching at least to the end of what the file held (a span that grew at
// the end, or a new one after); and the spans a reader joins from the file
// and that part (see add_part_spans) being those of `merged`. Nothing
// otherwise (the file is written whole), and nothing when no span is added.
std::optional<Coverage> series_part_spans(const CacheRead& now, const CacheContent& disk, const CacheContent& merged);

// Joins the spans a part carries to `held` (the file's and its earlier
// parts'), as its writer joined them.
void add_part_spans(Coverage& held, const Coverage& part);

}  // namespace orvane::runtime::cache_internal
