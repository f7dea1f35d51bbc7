#pragma once
// The process-wide task runtime: one multi-threaded Asio scheduler, created on
// first use and shared by every part of the engine that runs coroutines.
//
// It lives until the process ends. When the process exits, the scheduler is
// stopped and its threads are given a moment to leave the task they are in,
// before the exit handlers of the libraries they use (OpenSSL among them) and
// the static objects they may touch are torn down.

#include <boost/asio/any_io_executor.hpp>

namespace lx_core::runtime {

// An executor of the pool, for co_spawn, timers and posting.
boost::asio::any_io_executor executor();

// The WebSocket connections' own thread: their sockets wait, read and decode
// there, so a frame is handled on the thread that saw it arrive, with no
// hand-over between threads of the pool. Nothing run on it may block.
boost::asio::any_io_executor stream_executor();

}  // namespace lx_core::runtime
