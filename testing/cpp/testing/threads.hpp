#pragma once
// The threads of this process as the system lists them.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testing_support {

// How many threads of this process bear `name` (a thread's name, as
// pthread_setname_np gave it or as it inherited it from its maker).
inline int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

}  // namespace testing_support
