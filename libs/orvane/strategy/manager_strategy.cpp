#include "orvane/strategy/manager_strategy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include "lx_core/log/lasting_fault.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"

namespace orvane::strategy {

namespace {
constexpr const char* kTarget = "orvane::strategy::manager_strategy";
namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

std::string os_error_text(int code) { return std::strerror(code); }

// What a path that is not a regular file is, in words.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The most config.json may hold (1 MiB), as for the exchange-keys file: a
// user configuration is a few settings. A larger one is refused unread.
constexpr std::size_t kConfigBound = std::size_t{1} << 20;

std::string too_large(const char* path) {
  return std::string(path) + " holds more than 1 MiB (" + std::to_string(kConfigBound) +
         " bytes), the most a user configuration may hold; it is not read";
}

// The whole file as text, or the system's error text. Only a regular file is
// read, and up to kConfigBound: anything else at the name (a directory, a
// pipe that would hold the reader up) is told as what it is.
lx_core::Result<std::string, std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lx_core::err(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lx_core::err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return lx_core::err(std::string(path) + " is " + kind_of(st.st_mode) + ", not a file");
  // The size the file says first, then what it holds: it may grow meanwhile.
  if (static_cast<std::uintmax_t>(st.st_size) > kConfigBound) return lx_core::err(too_large(path));
  std::string out;
  char buf[8192];
  while (out.size() <= kConfigBound) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return lx_core::err(std::string("failed to read ") + path + ": " + os_error_text(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > kConfigBound) return lx_core::err(too_large(path));
  return out;
}

// How much of a document that is no object its refusal shows.
constexpr std::size_t kShownBytes = 200;

// A document as compact JSON, whole when it is short; else its first
// kShownBytes bytes (cut where a character begins) and the file's size, so
// that a refusal stays a line long whatever the file holds.
std::string shown(const json::value& doc, std::size_t file_bytes) {
  json::serializer writer;
  writer.reset(&doc);
  char head[kShownBytes + 1];
  const std::string_view out = writer.read(head, sizeof head);
  if (writer.done()) return std::string(out);
  std::size_t cut = std::min(kShownBytes, out.size());
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return std::string(out.substr(0, cut)) + "... (its first " + std::to_string(cut) + " bytes; the file holds " +
         std::to_string(file_bytes) + " bytes)";
}

// The document, or the JSON reader's error text.
lx_core::Result<json::value, std::string> parse_json(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return lx_core::err(ec.message());
  return normalize_user_config(v);
}

// A new name beside config.json, opened for writing. The file is
// made with mode 0666 for the process's umask to narrow, as any file the
// program makes: the umask is the whole process's, and setting it to read it
// would give every file another thread makes meanwhile the wrong mode.
lx_core::Result<int, int> create_temporary(std::string& name) {
  static std::atomic<unsigned> made{0};
  const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = "./.config.json." + std::to_string(::getpid()) + "." + std::to_string(seed + made.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return lx_core::err(errno);
  }
  return lx_core::err(EEXIST);
}

enum class Created : std::uint8_t { Yes, Exists };

// Creates the file with "{}" without ever leaving it half-written or
// replacing one that exists: the content goes to a temporary file first,
// which is then linked under the name only if the name is free.
lx_core::Result<Created, int> create_default(const char* path) {
  std::string name;
  auto made = create_temporary(name);
  if (!made) return lx_core::err(made.error());
  const int fd = *made;
  const char* tmp = name.c_str();
  int failure = 0;
  if (::write(fd, "{}", 2) != 2) failure = errno != 0 ? errno : EIO;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    ::unlink(tmp);
    return lx_core::err(failure);
  }
  const int linked = ::link(tmp, path);
  const int link_errno = errno;
  ::unlink(tmp);
  if (linked == 0) return Created::Yes;
  if (link_errno == EEXIST) return Created::Exists;
  return lx_core::err(link_errno);
}

}  // namespace

class UserConfig {
 public:
  json::value get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(json::value v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mutex_;
  json::value value_;  // null until the first load
  friend class ManagerStrategy;

 public:
  // Sending (or dropping the sender) stops the refresh task.
  lx_core::sync::OneShotSender<Unit> stop;
};

json::value normalize_user_config(const json::value& v) {
  if (const auto* obj = v.if_object()) {
    std::map<std::string, json::value> sorted;
    for (const auto& kv : *obj) sorted[std::string(kv.key())] = normalize_user_config(kv.value());
    json::object out;
    out.reserve(sorted.size());
    for (auto& [k, val] : sorted) out.emplace(k, std::move(val));
    return out;
  }
  if (const auto* arr = v.if_array()) {
    json::array out;
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(normalize_user_config(e));
    return out;
  }
  // JSON has no NaN: the reader makes one only of a zero with an exponent too
  // large for a double ("0e400"), which is zero, as Python reads it.
  if (const auto* d = v.if_double(); d && std::isnan(*d)) return 0.0;
  return v;
}

namespace {

// One refresh pass: a failed one changes nothing, and says what is wrong.
std::optional<std::string> refresh_once(UserConfig& cfg) {
  auto text = read_file(ManagerStrategy::kConfigPath);
  if (!text) return "Failed to load user_config for refresh: " + text.error();
  auto doc = parse_json(*text);
  if (!doc) return "Failed to read from config.json: " + doc.error() + ", is it valid JSON?";
  if (!doc->is_object()) return "Read user config.json is not JSON Object: " + shown(*doc, text->size());
  cfg.set(std::move(doc).value());
  return std::nullopt;
}

asio::awaitable<void> refresh_task(std::weak_ptr<UserConfig> weak, lx_core::sync::OneShotReceiver<Unit> stop,
                                   std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A config.json that stays unreadable is told as it begins and ends.
  lx_core::log::LastingFault unreadable;
  for (;;) {
    {
      auto cfg = weak.lock();
      if (!cfg) co_return;
      unreadable.note(kTarget, refresh_once(*cfg), "config.json reads again");
    }
    timer.expires_after(period);
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.recv());
    if (r.index() == 1) co_return;
  }
}

}  // namespace

void debug_fmt(lx_core::fmt::DebugWriter& w, const ManagerStrategyParams& p) {
  w.struct_("ManagerStrategyParams")
      .field("active_order_interval", p.active_order_interval)
      .field("exchange_keys_path", p.exchange_keys_path)
      .finish();
}

namespace {
LiveStrategyParams live_params_of(const ManagerStrategyParams& p) {
  LiveStrategyParams out;
  out.active_order_interval = p.active_order_interval;
  out.exchange_keys_path = p.exchange_keys_path;
  return out;
}
}  // namespace

ManagerStrategy::ManagerStrategy(ManagerStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader,
                                 std::chrono::milliseconds refresh_period)
    : LiveStrategy(live_params_of(params), std::move(trader)),
      params_(std::move(params)),
      refresh_period_(refresh_period),
      user_config_(std::make_shared<UserConfig>()) {
  step_logs_ = false;
}

ManagerStrategy::~ManagerStrategy() {
  if (user_config_) (void)user_config_->stop.send(Unit{});
}

std::string ManagerStrategy::debug_string() const {
  lx_core::fmt::DebugWriter w;
  w.struct_("ManagerStrategy")
      .field("params", params_)
      .field_with("trader", [this](lx_core::fmt::DebugWriter& d) { d.write(trader().debug_string()); })
      .field_with("user_config",
                  [this](lx_core::fmt::DebugWriter& d) {
                    d.write("RwLock { data: ");
                    d.write(json::serialize(user_config_->get()));
                    d.write(" }");
                  })
      .finish();
  return w.take();
}

Task<Unit> ManagerStrategy::init() {
  auto created = create_default(kConfigPath);
  if (!created) {
    // The connect fails with the whole text: it is its report.
    co_return lx_core::fail("Failed to create default config.json at running directory: " +
                            os_error_text(created.error()));
  }
  if (*created == Created::Yes) {
    LX_INFO(kTarget, "Unable to find config.json from running directory. Creating default config.json at running directory");
    LX_INFO(kTarget, "Successfully created default config.json at running directory");
  } else {
    auto text = read_file(kConfigPath);
    if (!text) co_return lx_core::fail(text.error());
    auto doc = parse_json(*text);
    if (!doc) co_return lx_core::fail("config.json is not valid JSON: " + doc.error() + "!");
    if (!doc->is_object()) co_return lx_core::fail("config.json is not valid Object! " + shown(*doc, text->size()));
    user_config_->set(std::move(doc).value());
  }
  auto [stop_tx, stop_rx] = lx_core::sync::oneshot<Unit>();
  user_config_->stop = std::move(stop_tx);
  // On a strand: the timer and the stop, awaited together, complete on the
  // pool's threads, and the one cancels the other.
  asio::co_spawn(asio::make_strand(lx_core::runtime::executor()),
                 refresh_task(std::weak_ptr<UserConfig>(user_config_), std::move(stop_rx), refresh_period_),
                 asio::detached);
  co_return Unit{};
}

Task<entities::UnifiedSymbolInfo> ManagerStrategy::get_symbol_info(entities::Exchange exchange,
                                                                  entities::CurrencyPair symbol) {
  auto r = co_await trader_mut().get_symbol_info(exchange, std::move(symbol));
  co_return r;
}

Task<double> ManagerStrategy::get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) {
  {
    auto live = trader_mut().live_state();
    auto g = co_await live->read();
    if (g->find(exchange) == g->end())
      co_return lx_core::fail(trader::exchange_trader::no_client_text(exchange));
  }
  co_return lx_core::fail("No current price for " + symbol.to_string() + " on " +
                          std::string(entities::to_string(exchange)) +
                          ": a manager runtime follows no candle topics and keeps no prices; get_order_book(exchange, "
                          "symbol) asks the market for its current book");
}

Task<boost::json::value> ManagerStrategy::get_config() { co_return user_config_->get(); }

ManagerStrategyBuilder& ManagerStrategyBuilder::params(ManagerStrategyParams params) {
  params_ = std::move(params);
  return *this;
}

ManagerStrategyBuilder& ManagerStrategyBuilder::trader(std::unique_ptr<trader::StatefulTrader> trader) {
  trader_ = std::move(trader);
  return *this;
}

ManagerStrategyBuilder& ManagerStrategyBuilder::refresh_period(std::chrono::milliseconds period) {
  refresh_period_ = period;
  return *this;
}

Task<std::unique_ptr<ManagerStrategy>> ManagerStrategyBuilder::build() {
  if (!trader_) co_return lx_core::fail("ManagerStrategyBuilder needs a trader");
  co_return std::make_unique<ManagerStrategy>(std::move(params_), std::move(trader_), refresh_period_);
}

}  // namespace orvane::strategy
