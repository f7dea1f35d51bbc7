#pragma once
// A fork with no thread of the engine in the process.
//
// Before it, every thread of the pools (their name resolver's among them)
// and of the steps given to on_fork leaves once the task it is in is done,
// and the pools' queued work waits; after it, the parent makes them again,
// at come_back_after_fork or at the next use of a pool (or of the step's
// own), and they go on with that work (a child makes its own pools on first
// use). Python warns of a fork made while other threads run, during a run
// as between runs.

#include <chrono>

namespace lx_core::runtime {

// Waits at most `grace` for the threads to leave; whether every one is
// gone. Called off the pools' threads, holding no lock their tasks may wait
// for (Python's among them).
bool step_aside_for_fork(std::chrono::milliseconds grace);

// Follows step_aside_for_fork in the parent, whatever it returned (it may
// come after the next use of a pool, which makes them again already).
void come_back_after_fork();

// Adds a background thread of the engine to what steps aside for a fork:
// `step_aside` has it leave and says whether it is gone by `until`;
// `come_back` makes it again, to go on where it left. Room for 8.
void on_fork(bool (*step_aside)(std::chrono::steady_clock::time_point until), void (*come_back)());

}  // namespace lx_core::runtime
