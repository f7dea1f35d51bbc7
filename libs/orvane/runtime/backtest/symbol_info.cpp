// The symbol information stage of a backtest's set-up: the market's
// information of every traded pair, gathered once the rows are in, and kept
// beside the rows in the cache folder for a run that cannot reach the
// exchange.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace files = lx_core::utils::files;
using setup::Task;

constexpr std::string_view kTarget = "orvane::runtime";

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

Task<lx_core::Res<SymbolInfoMap>> serve_fixed(std::shared_ptr<const SymbolInfoMap> map) { co_return *map; }

Task<lx_core::Res<SymbolInfoLookup>> fixed_lookup(std::shared_ptr<const SymbolInfoMap> map) {
  co_return SymbolInfoLookup([map](const CurrencyPair&) { return serve_fixed(map); });
}

// Bybit's symbol information not fetched, naming the variable that sets
// where Bybit is asked.
lx_core::Error bybit_failure(const std::string& why) {
  return fail("Could not fetch Bybit's symbol information (Bybit's address is set by " +
              lx_exchanges::common::rest_url_variable(lx_exchanges::bybit::kRestUrlExchange) + "): " + why);
}

// The symbol information of Bybit's linear market: one request serves every
// pair.
Task<lx_core::Res<SymbolInfoLookup>> bybit_linear_lookup() {
  auto credentials = entities::ExchangeCredentials::from_exchange_public(std::nullopt, std::nullopt, std::nullopt);
  auto client = co_await lx_exchanges::client::Client::unified_rest_client(
      std::move(credentials), lx_core::cache::make_in_memory_cache(16));
  if (!client) co_return lx_core::err(bybit_failure(client.error().message()));
  auto infos = co_await (*client)->unified_symbol_info(std::nullopt, std::nullopt);
  if (!infos) co_return lx_core::err(bybit_failure(infos.error().to_string()));
  co_return co_await fixed_lookup(std::make_shared<const SymbolInfoMap>(std::move(*infos)));
}

// --- the kept symbol information

// The file's topic part: the market the information is of. Its name takes
// the data service's tag like the rows' files, so it lies beside them and a
// temporary a killed writer left is cleared with theirs.
constexpr std::string_view kKeptTopic = "symbol-info-bybit-linear";
// Far above the few hundred bytes a pair takes: a larger file is not one
// this run wrote, and is not read.
constexpr std::size_t kKeptFileLimit = std::size_t{16} << 20;

// Entries by pair (its JSON text): each "[pair, information]" as the
// engine is handed it.
using KeptEntries = std::map<std::string, std::string>;

struct KeptFile {
  std::string path;  // empty without a cache folder
  bool present = false;
  KeptEntries entries;
  std::string fault;  // why it serves nothing (or what of it did not read)
  // When the exchange last gave what it holds (its modification time).
  std::optional<std::chrono::system_clock::time_point> confirmed;
};

// Symbol information (price and quantity steps) changes rarely: what the
// exchange gave within this long serves without asking it again, so a walk
// of many windows over one folder asks the exchange once an hour, not once
// a window.
constexpr auto kKeptFresh = std::chrono::hours(1);

bool fresh(const KeptFile& kept, std::chrono::system_clock::time_point now) {
  // A time ahead of now (a clock set back, a folder copied in) is not
  // trusted: the exchange is asked.
  return kept.confirmed && *kept.confirmed <= now && now - *kept.confirmed < kKeptFresh;
}

std::string entry_text(const CurrencyPair& pair, const entities::UnifiedSymbolInfo& info) {
  return "[" + lx_core::serde::to_json(pair) + "," + entities::to_json(info) + "]";
}

// A JSON array of one entry a line: each line is read on its own, so one
// that does not read loses that pair alone.
std::string kept_text(const KeptEntries& entries) {
  std::string text = "[\n";
  std::size_t i = 0;
  for (const auto& [pair, entry] : entries) {
    text += entry;
    if (++i != entries.size()) text += ',';
    text += '\n';
  }
  text += "]\n";
  return text;
}

void read_kept_text(std::string_view text, KeptFile& out) {
  std::size_t damaged = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.back() == ',' || line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line == "[" || line == "]") continue;
    using Entry = std::pair<CurrencyPair, entities::UnifiedSymbolInfo>;
    auto entry = lx_core::serde::from_str<Entry>(line);
    if (!entry) {
      ++damaged;
      continue;
    }
    auto key = lx_core::serde::to_json(entry->first);
    out.entries.insert_or_assign(std::move(key), entry_text(entry->first, entry->second));
  }
  if (damaged != 0) out.fault = std::to_string(damaged) + " of its entries do not read";
}

// What the file open as `fd` holds; `out.fault` says why it serves nothing.
void read_kept_fd(int fd, KeptFile& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.fault = "its stat failed: " + std::error_code(errno, std::generic_category()).message();
    return;
  }
  out.confirmed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (static_cast<std::uint64_t>(st.st_size) > kKeptFileLimit) {
    out.fault = "it is larger than " + std::to_string(kKeptFileLimit >> 20) + " MiB";
    return;
  }
  std::string text;
  if (auto ec = files::read_up_to(fd, 0, kKeptFileLimit + 1, text)) {
    out.fault = "its read failed: " + ec.message();
    return;
  }
  if (text.size() > kKeptFileLimit) {
    out.fault = "it is larger than " + std::to_string(kKeptFileLimit >> 20) + " MiB";
    return;
  }
  if (text.empty()) {
    out.fault = "it is empty";
    return;
  }
  read_kept_text(text, out);
  if (out.entries.empty() && out.fault.empty()) out.fault = "it holds no entry";
}

// Where the kept symbol information of this run's data service lies;
// nothing without a cache folder or a name for it.
std::optional<std::string> kept_path(const std::optional<std::string>& directory) {
  if (!directory) return std::nullopt;
  auto address = datasource::resolve_rest_address("");
  if (!address) return std::nullopt;
  auto source = cache_source(*address);
  if (!source) return std::nullopt;
  auto name = cache_file_name(kKeptTopic, source->tag);
  if (!name) return std::nullopt;
  return cache_file_path(*directory, *name);
}

KeptFile read_kept(const std::string& path) {
  KeptFile out;
  out.path = path;
  files::RegularFile opened = files::open_regular(path, O_RDONLY);
  switch (opened.state) {
    case files::RegularFile::State::Missing:
      return out;
    case files::RegularFile::State::NotAFile:
      out.present = true;
      out.fault = "it is " + files::kind_of(opened.mode) + ", not a file";
      return out;
    case files::RegularFile::State::Failed:
      out.present = true;
      out.fault = std::string("its ") + opened.step + " failed: " + opened.error.message();
      return out;
    case files::RegularFile::State::Open:
      break;
  }
  out.present = true;
  read_kept_fd(opened.fd, out);
  ::close(opened.fd);
  return out;
}

std::string next_temporary(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Writes `text` over `path` through a locked temporary file beside it,
// flushed before it takes the name; the step that failed and why.
std::optional<std::string> replace_file(const std::string& path, const std::string& text) {
  const std::string temp = next_temporary(path);
  files::PathLock lock = files::PathLock::take(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (lock.fd() < 0) return std::string("its temporary file ") + temp + " was not made: " + lock.error().message();
  std::error_code ec = files::write_all(lock.fd(), text);
  std::string_view step = "write";
  if (!ec && ::fsync(lock.fd()) != 0 && errno != EINVAL && errno != EROFS) {
    ec = {errno, std::generic_category()};
    step = "flush";
  }
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) {
    ec = {errno, std::generic_category()};
    step = "rename";
  }
  if (ec) {
    ::unlink(temp.c_str());
    return "its " + std::string(step) + " failed: " + ec.message();
  }
  (void)files::sync_folder_of(path);
  return std::nullopt;
}

// Keeps the symbol information `got` (this run's pairs) in the file at
// `path`, with the entries of other pairs it holds, under the file's lock
// (other runs write it too). Left as it is when it holds them already,
// but for its time, which says the exchange confirmed them just now; a
// failure is a warning, never the backtest's.
void keep(const std::string& path, const KeptEntries& got) {
  const auto until = std::chrono::steady_clock::now() + kCacheLockWait;
  files::PathLock lock = files::PathLock::take(path, O_RDONLY | O_CREAT, 0666, until);
  if (lock.fd() < 0) {
    const std::string why = lock.state() == files::PathLock::State::Busy ? std::string("another writer holds it")
                            : lock.state() == files::PathLock::State::NotAFile
                                ? std::string("its name is not a regular file")
                                : std::string(lock.step()) + " failed: " + lock.error().message();
    LX_WARN(kTarget, "The symbol information file " + path + " was not written: " + why);
    return;
  }
  KeptFile held;
  read_kept_fd(lock.fd(), held);
  // A file of entries that do not read is written anew.
  KeptEntries merged = std::move(held.entries);
  bool changed = !held.fault.empty();
  for (const auto& [pair, entry] : got) {
    auto& kept = merged[pair];
    if (kept == entry) continue;
    kept = entry;
    changed = true;
  }
  if (!changed) {
    // A time that cannot be set leaves the file stale: the next run asks.
    (void)::futimens(lock.fd(), nullptr);
    return;
  }
  if (auto failed = replace_file(path, kept_text(merged))) {
    LX_WARN(kTarget, "The symbol information file " + path + " was not written: " + *failed);
  }
}

// The entries of `pairs` from the exchange's lookup, or its error.
Task<lx_core::Res<KeptEntries>> ask_exchange(const std::vector<CurrencyPair>& pairs,
                                             const BacktestSetupOptions& options, bool& reached) {
  reached = false;
  auto lookup = co_await options.symbol_info();
  if (!lookup) co_return lx_core::err(std::move(lookup).error());
  KeptEntries got;
  for (const CurrencyPair& pair : pairs) {
    auto map = co_await (*lookup)(pair);
    if (!map) co_return lx_core::err(std::move(map).error());
    reached = true;
    auto it = map->find(pair.symbol_by_exchange(entities::Exchange::BybitLinear));
    if (it == map->end()) co_return lx_core::err(fail("Failed to find symbol info for '" + pair.to_string() + "'"));
    got.insert_or_assign(lx_core::serde::to_json(pair), entry_text(pair, it->second));
  }
  co_return got;
}

std::string pairs_text(const std::vector<CurrencyPair>& pairs, const KeptEntries& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) text += ',';
    text += entries.at(lx_core::serde::to_json(pairs[i]));
  }
  text += "]";
  return text;
}

}  // namespace

SymbolInfoSource bybit_linear_symbol_info() {
  return []() { return bybit_linear_lookup(); };
}

SymbolInfoSource fixed_symbol_info(SymbolInfoMap map) {
  auto shared = std::make_shared<const SymbolInfoMap>(std::move(map));
  return [shared]() { return fixed_lookup(shared); };
}

namespace setup {

Task<lx_core::Res<std::string>> gather_symbol_info(const std::vector<CurrencyPair>& pairs,
                                                   const BacktestSetupOptions& options,
                                                   const std::optional<std::string>& cache_directory) {
  if (pairs.empty()) co_return std::string("[]");
  const auto path = kept_path(cache_directory);
  if (path) {
    // What the exchange confirmed lately serves as it is.
    const KeptFile kept = read_kept(*path);
    const bool all = std::all_of(pairs.begin(), pairs.end(), [&](const CurrencyPair& pair) {
      return kept.entries.contains(lx_core::serde::to_json(pair));
    });
    if (all && fresh(kept, std::chrono::system_clock::now())) co_return pairs_text(pairs, kept.entries);
  }
  bool reached = false;
  auto got = co_await ask_exchange(pairs, options, reached);
  if (got) {
    if (path) keep(*path, *got);
    co_return pairs_text(pairs, *got);
  }
  // An exchange that answered and lacks a pair is not served from the file.
  if (reached || !path) co_return lx_core::err(std::move(got).error());
  KeptFile kept = read_kept(*path);
  if (!kept.present)
    co_return lx_core::err(fail(got.error().to_string() + "; the symbol information file " + *path +
                                " does not serve: it does not exist"));
  for (const auto& pair : pairs) {
    if (kept.entries.contains(lx_core::serde::to_json(pair))) continue;
    const std::string why = kept.entries.empty() ? kept.fault : "it holds none of " + pair.to_string();
    co_return lx_core::err(fail(got.error().to_string() + "; the symbol information file " + *path +
                                " does not serve: " + why));
  }
  LX_WARN(kTarget, got.error().to_string() + "; the backtest uses the symbol information kept in " + *path);
  co_return pairs_text(pairs, kept.entries);
}

}  // namespace setup
}  // namespace orvane::runtime
