#pragma once
// The engine's descriptors are its own: none is handed to a program another
// thread of the process starts (fork and exec, posix_spawn, system()).

#include <vector>

namespace lx_core::client {

// A socket made close-on-exec as it is made (no fork between the two can
// take it): socket(2)'s arguments and result.
int open_socket_close_on_exec(int family, int type, int protocol);

// The descriptors open now, in order.
std::vector<int> open_descriptors();

// Makes close-on-exec the local stream sockets, set not to block, opened
// since `before` was read: the wake-up pair a library makes for itself and
// cannot be asked to make so (libcurl's multi handle). Read right around the
// library's call, the window in which another thread's socket of that kind
// could be taken for one is that call's.
void close_on_exec_new_wakeup_pairs(const std::vector<int>& before);

}  // namespace lx_core::client
