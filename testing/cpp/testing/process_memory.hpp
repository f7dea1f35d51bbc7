#pragma once
// This process's resident memory as the kernel counts it (Linux), for tests
// that bound what a flood of input costs.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace testing_support {

// Whether the resident memory is the program's alone. ThreadSanitizer maps
// shadow memory beside every page the program touches and keeps it resident
// after the memory is freed, so a bound on growth measures the sanitizer, not
// the program: such a bound is checked by the other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentIsTheProgramsOwn = false;
#else
inline constexpr bool kResidentIsTheProgramsOwn = true;
#endif

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or nothing.
inline std::optional<std::int64_t> status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoll(line.substr(field.size() + 1)) * 1024;  // the kernel counts kB
  }
  return std::nullopt;
}

// Resident memory now.
inline std::optional<std::int64_t> resident_bytes() { return status_bytes("VmRSS"); }

// The peak of resident memory since the last reset_peak_resident().
inline std::optional<std::int64_t> peak_resident_bytes() { return status_bytes("VmHWM"); }

// Starts the peak over from the memory resident now; false where the kernel
// does not offer it.
inline bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace testing_support
