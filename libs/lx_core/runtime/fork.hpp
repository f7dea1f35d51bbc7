#pragma once
// A fork with no thread of the engine in the process.
//
// Before it, every thread of the pools (their name resolver's among them)
// and of the steps given to on_fork leaves once the task it is in is done,
// and the pools' queued work waits; after it, the parent makes them again at
// come_back_after_fork, and they go on with that work (a child makes its own
// pools on first use). From the step aside to the come-back no thread of the
// engine is made: work posted meanwhile, from any thread, waits in its queue
// (a pool, or a thing of the engine, first used then is made with its
// threads away). Python warns of a fork made while other threads run, during
// a run as between runs.

#include <chrono>

namespace lx_core::runtime {

// Waits at most `grace` for the threads to leave; whether every one is
// gone. Called off the pools' threads, holding no lock their tasks may wait
// for (Python's among them).
bool step_aside_for_fork(std::chrono::milliseconds grace);

// Follows step_aside_for_fork in the parent, whatever it returned.
void come_back_after_fork();

// Whether a fork's step aside is under way (this process's, never a
// child's): a thread of the engine is not made again, nor made, until the
// come-back.
bool fork_under_way() noexcept;

// When the step aside of the fork under way began, for a figure of how long
// the fork waited; or `otherwise` when none is (a fork with no step aside
// before it).
std::chrono::steady_clock::time_point fork_began_or(std::chrono::steady_clock::time_point otherwise) noexcept;

// Adds a background thread of the engine to what steps aside for a fork:
// `step_aside` has it leave and says whether it is gone by `until`;
// `come_back` makes it again, to go on where it left. Room for 8.
void on_fork(bool (*step_aside)(std::chrono::steady_clock::time_point until), void (*come_back)());

}  // namespace lx_core::runtime
