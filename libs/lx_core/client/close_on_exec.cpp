/*
 * Marks sockets close-on-exec, either atomically at creation or afterwards, by comparing the
 * process's descriptor table with an earlier snapshot and flagging the new non-blocking local
 * stream sockets.
 */
#include "lx_core/client/close_on_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace lx_core::client {

int open_socket_close_on_exec(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  // The listing's own descriptor is left out: it is closed on return, and its number in a snapshot
  // would hide a new socket that reuses it.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) out.push_back(fd);
  }
  ::closedir(dir);
  // The binary search over a snapshot needs this order.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A descriptor that is not a socket fails the first getsockopt and yields false.
bool local_stream_not_blocking(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

void close_on_exec_new_wakeup_pairs(const std::vector<int>& before) {
  for (int fd : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd) || !local_stream_not_blocking(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace lx_core::client
