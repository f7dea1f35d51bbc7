/*
 * Passes log records from the calling thread to one process-wide sink. The sink and filter sit
 * behind a reader-writer lock, and each change to them also refreshes an atomic ceiling that lets
 * callers reject a level without locking. The run label and the held records are per thread and
 * need no lock. A written record is made one line, then either queued with its label while a hold
 * is open or delivered at once; the outermost hold delivers its queue as it ends.
 */
#include "lx_core/log/log.hpp"
#include "lx_core/log/held.hpp"
#include "lx_core/log/lent_run.hpp"

#include "lx_core/fmt/escape.hpp"

#include <pthread.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

namespace lx_core::log {
namespace {

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Sink> sink;
  Filter filter;
};

void lock_for_fork();
void unlock_in_parent();
void renew_in_child();

// Never destroyed: engine threads may still log while static objects are
// torn down at exit. Held across fork(): a child made while another thread
// read it finds it free.
State& state() {
  static auto* const s = [] {
    auto* made = new State();
    ::pthread_atfork(&lock_for_fork, &unlock_in_parent, &renew_in_child);
    return made;
  }();
  return *s;
}

void lock_for_fork() { state().mu.lock(); }
void unlock_in_parent() { state().mu.unlock(); }
// A reader-writer lock knows its writer by the thread's id, which the child's
// only thread does not share with the parent's that took it: unlocked there,
// it would stay taken. The child has no other thread, so its lock is made
// anew.
void renew_in_child() { new (&state().mu) std::shared_mutex(); }

// The ceiling is the most verbose level of the default and the rules, so it can admit too much but
// not too little: with default Warn (2) and one rule at Debug (4) it is 4, and target_enabled then
// turns away Debug records of other targets. Without a sink it is 0, below Error.
int max_of(const Filter& f, bool has_sink) {
  if (!has_sink) return 0;
  int m = static_cast<int>(f.default_level);
  for (const auto& [_, lvl] : f.rules) m = std::max(m, static_cast<int>(lvl));
  return m;
}

// "a::b" matches "a::b" and "a::b::c" but not "a::bc", whose next two characters are "c" alone.
bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Owns its target and message, since the caller's views may be gone by delivery. `file` stays a
// bare pointer, so it must outlive the hold, as a __FILE__ literal does.
struct HeldRecord {
  Level level;
  std::string target;
  std::string message;
  const char* file;
  int line;
  std::shared_ptr<const std::string> run;
};

// The records held back on this thread, and how many HoldRecords hold them.
struct Held {
  int depth = 0;
  std::vector<HeldRecord> records;
};

Held& held() {
  thread_local Held h;
  return h;
}

std::shared_ptr<const std::string>& run_label() {
  thread_local std::shared_ptr<const std::string> label;
  return label;
}

void deliver(Level level, std::string_view target, std::string_view message, const char* file, int line,
             const std::shared_ptr<const std::string>& run) {
  // The copied pointer keeps the sink alive after the lock is released, so the sink runs unlocked
  // and may itself log or replace the sink. A call already under way can thus outlast its
  // replacement.
  std::shared_ptr<const Sink> sink;
  {
    std::shared_lock lock(state().mu);
    sink = state().sink;
  }
  if (sink && *sink) (*sink)(Record{level, target, message, file, line, run ? std::string_view(*run) : std::string_view()});
}

}  // namespace

void one_line(std::string& message) {
  // Most records have no line break: one scan, no copy.
  if (message.find_first_of("\r\n") == std::string::npos) return;
  std::string out;
  out.reserve(message.size() + 8);
  lx_core::fmt::append_one_line(out, message);
  message = std::move(out);
}

RunScope::RunScope(std::shared_ptr<const std::string> label) noexcept : before_(std::move(run_label())) {
  // An empty label becomes null, which also hides an outer scope's label until this one ends.
  if (label && label->empty()) label.reset();
  run_label() = std::move(label);
}

RunScope::~RunScope() { run_label() = std::move(before_); }

LentRunScope::LentRunScope(std::shared_ptr<const std::string>& label) noexcept : label_(label) {
  run_label().swap(label_);
}

LentRunScope::~LentRunScope() { run_label().swap(label_); }

const std::shared_ptr<const std::string>& current_run() noexcept { return run_label(); }

HoldRecords::HoldRecords() noexcept { ++held().depth; }

bool records_held() noexcept { return held().depth > 0; }

HoldRecords::~HoldRecords() {
  Held& h = held();
  if (--h.depth > 0) return;
  // The depth is already zero and the queue is moved out, so a sink that logs during the loop
  // delivers directly and cannot alter the vector being walked.
  std::vector<HeldRecord> records = std::move(h.records);
  h.records.clear();
  for (const auto& r : records) deliver(r.level, r.target, r.message, r.file, r.line, r.run);
}

namespace detail {
std::atomic<int> g_max_level{0};

bool target_enabled(Level level, std::string_view target) noexcept {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return static_cast<int>(level) <= static_cast<int>(level_for(s.filter, target));
}

void write(Level level, std::string_view target, std::string message, const char* file, int line) {
  one_line(message);
  if (Held& h = held(); h.depth > 0) {
    // The label is taken now, because its scope may have ended by delivery.
    h.records.push_back(HeldRecord{level, std::string(target), std::move(message), file, line, run_label()});
    return;
  }
  deliver(level, target, message, file, line, run_label());
}
}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void set_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  // Stored while the lock is still held, so concurrent setters cannot leave a ceiling that belongs
  // to an older sink or filter.
  detail::g_max_level.store(max_of(s.filter, s.sink != nullptr), std::memory_order_relaxed);
}

bool try_set_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  if (s.sink) return false;
  // An empty sink with none installed counts as success and changes nothing.
  if (!sink) return true;
  s.sink = std::make_shared<const Sink>(std::move(sink));
  detail::g_max_level.store(max_of(s.filter, true), std::memory_order_relaxed);
  return true;
}

Sink current_sink() {
  std::shared_lock lock(state().mu);
  return state().sink ? *state().sink : Sink{};
}

void set_filter(Filter f) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(f);
  detail::g_max_level.store(max_of(s.filter, s.sink != nullptr), std::memory_order_relaxed);
}

Filter filter() {
  std::shared_lock lock(state().mu);
  return state().filter;
}

Level level_for(const Filter& filter, std::string_view target) noexcept {
  Level decided = filter.default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, lvl] : filter.rules) {
    // Among matching prefixes of equal length the later rule wins, because of >=.
    if (prefix_matches(prefix, target) && (!found || prefix.size() >= best)) {
      decided = lvl;
      best = prefix.size();
      found = true;
    }
  }
  return decided;
}

}  // namespace lx_core::log
