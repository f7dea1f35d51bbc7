#pragma once
// What the fuzz targets share: the input as text, the log kept quiet (or
// its warnings gathered, for an oracle that compares them), a check that
// stops the run with what disagreed, and a scratch folder of the process's
// own for readers that read files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Readers warn of what they skip; a fuzzer would spend its time writing
// those lines.
inline void quiet() {
  lx_core::log::set_sink([](const lx_core::log::Record&) {});
  lx_core::log::set_filter({lx_core::log::Level::Off, {}});
}

// The warnings `run` logs, in order ("<target>: <message>").
template <class F>
std::vector<std::string> warnings_of(F&& run) {
  std::vector<std::string> out;
  lx_core::log::set_sink([&out](const lx_core::log::Record& r) {
    if (r.level <= lx_core::log::Level::Warn) out.push_back(std::string(r.target) + ": " + std::string(r.message));
  });
  lx_core::log::set_filter({lx_core::log::Level::Warn, {}});
  run();
  quiet();
  return out;
}

// Stops the run as a finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Two readings that must be the same.
inline void same(const std::string& a, const std::string& b, std::string_view what) {
  if (a != b) fail(what, "first:  " + a + "\nsecond: " + b);
}

// A writer and its reader: what `write` makes of a reading reads back with
// `read` and is written the same again.
template <class T, class Read, class Write>
void round_trip(const T& first, Read&& read, Write&& write) {
  const std::string text = write(first);
  auto again = read(text);
  if (!again) fail("a written text does not read back", text + "\n" + again.error().to_string());
  same(text, write(*again), "a written text reads back otherwise");
}

// Whether `text` is JSON to one reader or another (the JSON toolkit's, or
// Boost.JSON's with its defaults).
inline bool some_json(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  return !ec || lx_core::serde::from_str<boost::json::value>(text).has_value();
}

// A folder of this process's own under $TMPDIR (or /tmp), made once.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                              ("orvane-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

}  // namespace fuzz

// Every target starts with the log quiet.
#define ORVANE_FUZZ_QUIET_START                    \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    fuzz::quiet();                                 \
    return 0;                                      \
  }
