#pragma once
// The process's exit, as the engine's background threads need it.
//
// When the process exits, every thread of the engine is stopped and given a
// moment to leave the task it is in, before the exit handlers of the
// libraries it uses (OpenSSL among them) and the static objects it may touch
// are torn down. A thread still busy after that moment would find them torn
// down under it: the process then ends at once, with its exit status,
// instead of running them.

namespace lx_core::runtime {

// Makes `stop` a step of the process's exit, taken before OpenSSL's clean-up
// and before every exit handler and static destructor registered earlier
// (steps run in the reverse order of their registration, like exit
// handlers). `stop` ends a background thread of the engine and returns
// whether the thread has left within its grace period; when it has not, the
// process ends right after the step with its exit status, its standard
// streams flushed. A process has room for 8 steps (std::logic_error past
// them).
void at_exit(bool (*stop)());

}  // namespace lx_core::runtime
