// The pooled HTTPS client: libcurl's multi interface driven by one
// process-wide I/O thread. Every client owns a curl share handle that holds
// its connection cache, DNS cache and TLS sessions, so each client has its own
// pool. Completions are posted to the executor of the awaiting coroutine,
// which may be the I/O thread itself (io_thread.hpp).

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/client/close_on_exec.hpp"
#include "lx_core/client/loopback_guard.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/client/rest/proxy_env.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/exit.hpp"
#include "lx_core/runtime/fork.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace lx_core::client::rest {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;


// A type-erased completion handler that is always resumed through its own
// executor (the I/O thread belongs to none).
template <class Arg>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()(Arg arg) && {
    auto impl = std::move(impl_);
    impl->post(std::move(arg));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Arg arg) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler handler) : h(std::move(handler)) {}
    void post(Arg arg) override {
      auto ex = asio::get_associated_executor(h, runtime::executor());
      asio::post(ex, [h = std::move(h), a = std::move(arg)]() mutable { std::move(h)(std::move(a)); });
    }
    Handler h;
  };
  std::unique_ptr<Base> impl_;
};

using HeadHandler = Completion<SendOutcome>;
using BodyResult = Result<std::string, std::string>;
using BodyHandler = Completion<BodyResult>;

template <class Handler, class Arg>
void complete(Handler handler, Arg&& arg) {
  std::move(handler)(std::forward<Arg>(arg));
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  char buf[64];
  if (ns % 1'000'000'000 == 0) std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ns / 1'000'000'000));
  else if (ns % 1'000'000 == 0) std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ns / 1'000'000));
  else std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(ns));
  return buf;
}

struct ClientCore;

struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<ClientCore> client;
  HttpRequest request;
  bool idempotent = false;
  bool plain = false;  // unencrypted: the connected peer must be loopback
  Clock::time_point head_deadline;
  std::size_t max_body = 0;

  // Touched only on the I/O thread once started.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeadHandler head_handler;
  int prereq_calls = 0;
  bool refused_peer = false;  // a plain request met a peer off this machine
  std::uint16_t status = 0;
  HeaderMap headers;
  bool head_complete = false;   // the final response head has been parsed
  bool head_signalled = false;  // the awaiting sender has it
  bool in_signal_list = false;
  std::string body;
  bool body_overflow = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  BodyHandler body_handler;
  Clock::time_point body_deadline;
  std::chrono::nanoseconds body_limit{0};
  bool released = false;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }
};

class Engine {
 public:
  // Never destroyed; its thread runs until exit (stepping aside for a fork,
  // see lx_core/runtime/fork.hpp). A child made by fork() has
  // no I/O thread: it leaves its parent's engine unused and makes its own
  // on first use.
  static Engine& instance() {
    if (Engine* e = current_.load(std::memory_order_acquire)) {
      if (e->away_.load(std::memory_order_acquire)) [[unlikely]]
        come_back_on_use();
      return *e;
    }
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] { ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
    std::lock_guard lock(making_);
    if (Engine* e = current_.load(std::memory_order_relaxed)) return *e;
    auto* made = new Engine();
    current_.store(made, std::memory_order_release);
    return *made;
  }

  // Runs `job` on the I/O thread. Posted from the I/O thread itself it runs
  // before the thread waits again, without waking it.
  void submit(io_thread::Job job) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(job));
    }
    if (!on_io_thread()) curl_multi_wakeup(multi_);
  }
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, io_thread::Job>>>
  void submit(F&& fn) {
    submit(io_thread::Job(std::forward<F>(fn)));
  }

  // Deadline calls, made and cancelled from any thread. The I/O thread is
  // woken only for a deadline before the end of its current wait.
  std::uint64_t call_at(Clock::time_point deadline, std::function<void()> fn) {
    bool wake = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++last_call_id_;
      calls_.emplace(std::make_pair(deadline, id), std::move(fn));
      call_deadlines_.emplace(id, deadline);
      wake = !on_io_thread() && deadline < wait_end_;
    }
    if (wake) curl_multi_wakeup(multi_);
    return id;
  }
  void cancel_call(std::uint64_t id) {
    std::function<void()> gone;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto at = call_deadlines_.find(id);
    if (at == call_deadlines_.end()) return;
    auto it = calls_.find(std::make_pair(at->second, id));
    call_deadlines_.erase(at);
    if (it == calls_.end()) return;
    gone = std::move(it->second);
    calls_.erase(it);
  }

  static bool on_io_thread() noexcept { return t_io_thread; }

  // I/O-thread operations.
  void start(const std::shared_ptr<Transfer>& t);
  void release(const std::shared_ptr<Transfer>& t);
  void read_body(const std::shared_ptr<Transfer>& t, BodyHandler h, BodyLimits limits);
  void mark_head(const std::shared_ptr<Transfer>& t) {
    if (!t->in_signal_list) {
      t->in_signal_list = true;
      to_signal_.push_back(t);
    }
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The multi handle's wake-up pair is made without close-on-exec.
    const std::vector<int> before = open_descriptors();
    multi_ = curl_multi_init();
    close_on_exec_new_wakeup_pairs(before);
    // Made while a fork steps aside (the step aside takes making_ once it is
    // under way): its thread is made at the come-back.
    if (lx_core::runtime::fork_under_way()) {
      exited_ = true;
      away_.store(true, std::memory_order_release);
    } else {
      io_ = std::thread([this] { run(); });
    }
    // Taken after curl set up its own exit clean-up, so it comes first: the
    // I/O thread leaves its loop before the libraries it uses are torn down.
    // One step per process (a forked child's is its parent's).
    if (!std::exchange(exit_taken_, true)) {
      lx_core::runtime::at_exit(&stop_at_exit);
      lx_core::runtime::on_fork(&step_aside_for_fork, &come_back_after_fork);
    }
  }

  // The I/O thread leaves its loop for a fork (the transfers under way wait
  // in the multi handle) and is joined; made again after it.
  static bool step_aside_for_fork(std::chrono::steady_clock::time_point until) {
    // An engine being made now is current once making_ is free.
    { std::lock_guard making(making_); }
    Engine* current = current_.load(std::memory_order_acquire);
    if (current == nullptr) return true;
    Engine& e = *current;
    std::unique_lock lock(e.exit_mu_);
    if (!e.io_.joinable()) return true;
    e.leaving_.store(true, std::memory_order_release);
    curl_multi_wakeup(e.multi_);
    if (!e.exited_cv_.wait_until(lock, until, [&] { return e.exited_; })) return false;
    e.io_.join();
    e.away_.store(true, std::memory_order_release);
    return true;
  }
  static void come_back_after_fork() { come_back(false); }
  // At a use of the engine while it is away: not while a fork steps aside
  // (what is submitted meanwhile waits in the inbox for the come-back).
  static void come_back_on_use() { come_back(true); }
  static void come_back(bool on_use) {
    Engine* current = current_.load(std::memory_order_acquire);
    if (current == nullptr) return;
    Engine& e = *current;
    std::lock_guard lock(e.exit_mu_);
    if (on_use && lx_core::runtime::fork_under_way()) return;
    e.leaving_.store(false, std::memory_order_release);
    e.away_.store(false, std::memory_order_release);
    if (e.stopping_.load(std::memory_order_acquire)) return;
    if (e.io_.joinable()) {
      if (!e.exited_) return;  // still in its loop, which it now stays in
      e.io_.join();            // it left after the wait gave up
    }
    e.exited_ = false;
    e.io_ = std::thread([&e] { e.run(); });
  }

  static void before_fork() { making_.lock(); }
  static void after_fork_in_parent() { making_.unlock(); }
  static void after_fork_in_child() {
    current_.store(nullptr, std::memory_order_release);
    making_.unlock();
  }

  static bool stop_at_exit() {
    Engine* current = current_.load(std::memory_order_acquire);
    if (current == nullptr) return true;
    Engine& e = *current;
    e.stopping_.store(true, std::memory_order_release);
    curl_multi_wakeup(e.multi_);
    std::unique_lock lock(e.exit_mu_);
    const bool left = e.exited_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return e.exited_; });
    // A thread that left its loop has only its return left: joined; one
    // still in a call past the wait is left to the process's end.
    if (e.io_.joinable()) {
      if (left && e.io_.get_id() != std::this_thread::get_id())
        e.io_.join();
      else
        e.io_.detach();
    }
    return left;
  }

  void run();
  bool run_inbox();  // whether it ran anything
  void finish(CURL* easy, CURLcode code);
  void signal_heads();
  int check_deadlines();  // milliseconds until the next deadline (at most 1000)
  void detach(Transfer& t);
  static std::string describe(const Transfer& t);
  static BodyResult body_result(Transfer& t, std::size_t limit);

  std::mutex mu_;
  std::vector<io_thread::Job> inbox_;
  std::vector<io_thread::Job> batch_;  // I/O thread only
  // Under mu_: the deadline calls in the order they fall due, and each one's
  // deadline by id (however many wait, the next is found at once).
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> calls_;
  std::unordered_map<std::uint64_t, Clock::time_point> call_deadlines_;
  std::uint64_t last_call_id_ = 0;                  // under mu_
  Clock::time_point wait_end_ = Clock::time_point::max();  // under mu_: when the I/O thread's wait ends
  CURLM* multi_ = nullptr;
  static inline thread_local bool t_io_thread = false;
  static inline std::atomic<Engine*> current_{nullptr};
  static inline std::mutex making_;        // held while the engine is made, and across fork()
  static inline bool exit_taken_ = false;  // under making_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> to_signal_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leaving_{false};  // for a fork
  std::atomic<bool> away_{false};     // it left for a fork, and is joined
  std::mutex exit_mu_;
  std::condition_variable exited_cv_;
  bool exited_ = false;  // under exit_mu_
  std::thread io_;       // under exit_mu_; joined when it left for a fork or at exit
};

// The trusted roots of a PEM file, read once per process into memory and
// handed to curl as a blob: OpenSSL, given a file's name, opens it at every
// handshake on the I/O thread without close-on-exec, and a program another
// thread starts then would inherit it. Kept to the process's end (curl is
// handed them without a copy). Read again at a later client's making while
// they do not read.
constexpr std::size_t kMaxCaFile = 16u << 20;

struct CaRoots {
  const std::string* pem = nullptr;  // null: curl's own defaults (or the error)
  std::string error;                 // the roots named could not be read
};

std::string read_ca_file(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return {};
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxCaFile) {
    error = "larger than 16 MiB";
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::size_t>(n) > kMaxCaFile) {
        error = "larger than 16 MiB";
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return error.empty() ? out : std::string();
}

// `named`: the file given (options or $SSL_CERT_FILE), or empty for curl's
// own bundle, whose absence leaves curl its defaults.
CaRoots ca_roots(const std::string& named) {
  std::string path = named;
  if (path.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075400
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) path = bundle;
      curl_easy_cleanup(probe);
    }
#endif
    if (path.empty()) return {};
  }
  static std::mutex mu;
  static auto* const read = new std::map<std::string, const std::string*>;
  std::lock_guard lock(mu);
  if (auto it = read->find(path); it != read->end()) return {it->second, {}};
  std::string error;
  std::string pem = read_ca_file(path, error);
  if (!error.empty()) {
    if (named.empty()) return {};
    return {nullptr, "the CA file " + path + " could not be read (" + error + ")"};
  }
  const auto* kept = new std::string(std::move(pem));
  read->emplace(path, kept);
  return {kept, {}};
}

struct ClientCore {
  CURLSH* share = nullptr;
  CaRoots ca;
  long max_idle_s = 90;
  std::vector<CURL*> idle_easy;  // I/O thread only

  ClientCore() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  ~ClientCore() {
    // The share and its handles are only touched on the I/O thread.
    auto cleanup = [share = share, easies = std::move(idle_easy)] {
      for (CURL* e : easies) curl_easy_cleanup(e);
      curl_share_cleanup(share);
    };
    auto& engine = Engine::instance();
    if (engine.on_io_thread()) cleanup();
    else engine.submit(std::move(cleanup));
  }
};

// Header callback: parses the status line and the header lines of each
// response head; interim (1xx) heads are skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->head_complete) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10 + (line[i] - '0');
      t->status = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 101) {
      t->head_complete = true;
      Engine::instance().mark_head(t->shared_from_this());
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.append(name, std::string(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->body_overflow = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

// Called once a connection is ready, just before the request is written. A
// second call means libcurl wants to send the same request again on a fresh
// connection after the first one died: only idempotent requests may do that.
// Plain http is written only to a loopback peer, whatever the name resolved to.
// Every connection's socket is close-on-exec from the start.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket_close_on_exec(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->plain && (primary_ip == nullptr || !is_loopback_ip(primary_ip))) {
    t->refused_peer = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->prereq_calls++ > 0 && !t->idempotent) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override {
    if (t_) Engine::instance().submit([t = std::move(t_)] { Engine::instance().release(t); });
  }

  asio::awaitable<BodyResult> read_all(BodyLimits limits) override {
    auto t = std::exchange(t_, nullptr);
    if (!t) co_return Err<std::string>{"body already read"};
    // (Named steps: GCC 12 mishandles temporaries of "co_return co_await".)
    auto initiation = [t, limits](auto handler) mutable {
      Engine::instance().submit([t = std::move(t), limits, h = BodyHandler(std::move(handler))]() mutable {
        Engine::instance().read_body(t, std::move(h), limits);
      });
    };
    BodyResult result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(BodyResult)>(initiation, asio::use_awaitable);
    co_return result;
  }

 private:
  std::shared_ptr<Transfer> t_;
};

class MemoryBody final : public ResponseBody {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<BodyResult> read_all(BodyLimits limits) override {
    if (bytes_.size() > limits.max_bytes)
      co_return Err<std::string>{"response body exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes"};
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

class FailedBody final : public ResponseBody {
 public:
  explicit FailedBody(std::string why) : why_(std::move(why)) {}
  asio::awaitable<BodyResult> read_all(BodyLimits) override { co_return Err<std::string>{std::move(why_)}; }

 private:
  std::string why_;
};

std::string Engine::describe(const Transfer& t) {
  if (t.refused_peer)
    return "URL scheme not allowed: plain http is only used for loopback hosts (the connected peer is not one); "
           "nothing was sent";
  if (t.result == CURLE_ABORTED_BY_CALLBACK && t.prereq_calls > 1)
    return "the connection closed after the request was written; a non-idempotent request is not sent again";
  // libcurl's own sentence (which names the host and port), then its code.
  const std::string meaning = curl_easy_strerror(t.result);
  std::string out = t.errbuf[0] != '\0' ? std::string(t.errbuf) : meaning;
  out += " (curl error " + std::to_string(static_cast<int>(t.result));
  if (t.errbuf[0] != '\0' && out.find(meaning) == std::string::npos) out += ": " + meaning;
  out += ')';
  return with_proxy_named(t.request.url, static_cast<int>(t.result), std::move(out));
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
  ClientCore& c = *t->client;
  CURL* e = nullptr;
  if (!c.idle_easy.empty()) {
    e = c.idle_easy.back();
    c.idle_easy.pop_back();
    curl_easy_reset(e);
  } else {
    e = curl_easy_init();
  }
  t->easy = e;
  if (!e) {
    complete(std::move(t->head_handler), SendOutcome{SendFailure{"out of memory", false}});
    return;
  }
  Transfer* raw = t.get();
  curl_easy_setopt(e, CURLOPT_SHARE, c.share);
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (c.ca.pem != nullptr) {
    curl_blob roots{const_cast<char*>(c.ca.pem->data()), c.ca.pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // its files too would be opened mid-handshake
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, c.max_idle_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, raw->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, raw);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, raw);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);

  bool has_content_type = false;
  for (const auto& [name, value] : t->request.headers) {
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) has_content_type = true;
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type of
  // libcurl's own when the signer set none.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const HTTPMethod m = t->request.method;
  const std::string* body = t->request.body.get();
  const bool send_body = m != HTTPMethod::GET && ((body && !body->empty()) || m == HTTPMethod::POST ||
                                                  m == HTTPMethod::PUT || m == HTTPMethod::PATCH);
  if (m == HTTPMethod::GET) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (send_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
    if (m != HTTPMethod::POST) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, to_string(m).data());
  }

  active_.emplace(e, t);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    active_.erase(e);
    complete(std::move(t->head_handler),
             SendOutcome{SendFailure{"unable to start the transfer", false}});
  }
}

void Engine::detach(Transfer& t) {
  if (!t.easy) return;
  curl_multi_remove_handle(multi_, t.easy);
  t.client->idle_easy.push_back(t.easy);
  t.easy = nullptr;
}

void Engine::release(const std::shared_ptr<Transfer>& t) {
  t->released = true;
  t->body_handler = {};
  if (t->easy) {
    auto it = active_.find(t->easy);
    if (it != active_.end()) {
      auto keep = it->second;
      active_.erase(it);
      detach(*keep);
    }
  }
}

void Engine::finish(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  t->done = true;
  t->result = code;
  detach(*t);
  if (!t->head_complete) {
    if (code == CURLE_OK) {
      // Completed without a final head line (not expected with HTTP/1.1):
      // take what libcurl knows.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->status = static_cast<std::uint16_t>(status);
      t->head_complete = true;
      mark_head(t);
      return;
    }
    if (t->head_handler) {
      // A second pre-request call means the request was written at least once.
      const bool written = t->prereq_calls > 0;
      complete(std::move(t->head_handler), SendOutcome{SendFailure{describe(*t), written}});
    }
    return;
  }
  if (t->head_signalled && t->body_handler) complete(std::move(t->body_handler), body_result(*t, t->max_body));
  // A head not yet signalled is in to_signal_ and is signalled with its body.
}

BodyResult Engine::body_result(Transfer& t, std::size_t limit) {
  if (t.result == CURLE_OK && t.body.size() <= limit) return BodyResult(std::move(t.body));
  if (t.result == CURLE_OK || t.body_overflow)
    return Err<std::string>{"response body exceeds the limit of " + std::to_string(limit) + " bytes"};
  return Err<std::string>{describe(t)};
}

void Engine::read_body(const std::shared_ptr<Transfer>& t, BodyHandler h, BodyLimits limits) {
  t->max_body = std::min(t->max_body, limits.max_bytes);
  if (t->done) {
    complete(std::move(h), body_result(*t, t->max_body));
    return;
  }
  if (t->body.size() > t->max_body) {
    release(t);
    complete(std::move(h), BodyResult(Err<std::string>{"response body exceeds the limit of " +
                                                       std::to_string(t->max_body) + " bytes"}));
    return;
  }
  t->body_handler = std::move(h);
  t->body_limit = limits.time_limit;
  t->body_deadline = Clock::now() + limits.time_limit;
}

void Engine::signal_heads() {
  auto list = std::move(to_signal_);
  to_signal_.clear();
  for (auto& t : list) {
    t->in_signal_list = false;
    if (!t->head_handler || t->released) continue;
    HttpResponse response;
    response.status = t->status;
    response.headers = std::move(t->headers);
    if (t->done) {
      auto body = body_result(*t, t->max_body);
      if (body) response.body = make_memory_body(std::move(body).value());
      else response.body = std::make_unique<FailedBody>(std::move(body).error());
    } else {
      response.body = std::make_unique<CurlBody>(t);
    }
    t->head_signalled = true;
    complete(std::move(t->head_handler), SendOutcome{std::move(response)});
  }
}

int Engine::check_deadlines() {
  const auto now = Clock::now();
  auto next = now + std::chrono::seconds(1);
  std::vector<std::shared_ptr<Transfer>> expired;
  for (auto& [easy, t] : active_) {
    if (!t->head_complete && t->head_handler) {
      if (now >= t->head_deadline) expired.push_back(t);
      else next = std::min(next, t->head_deadline);
    } else if (t->body_handler) {
      if (now >= t->body_deadline) expired.push_back(t);
      else next = std::min(next, t->body_deadline);
    }
  }
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    while (!calls_.empty() && now >= calls_.begin()->first.first) {
      auto first = calls_.begin();
      due.push_back(std::move(first->second));
      call_deadlines_.erase(first->first.second);
      calls_.erase(first);
    }
    if (!calls_.empty()) next = std::min(next, calls_.begin()->first.first);
  }
  for (auto& fn : due) fn();
  for (auto& t : expired) {
    active_.erase(t->easy);
    detach(*t);
    if (t->head_handler) {
      complete(std::move(t->head_handler), SendOutcome{TimedOut{}});
    } else if (t->body_handler) {
      complete(std::move(t->body_handler),
               BodyResult(Err<std::string>{"response body not received within " + format_duration(t->body_limit)}));
    }
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

bool Engine::run_inbox() {
  {
    std::lock_guard lock(mu_);
    batch_.swap(inbox_);
  }
  if (batch_.empty()) return false;
  for (auto& job : batch_) job();
  batch_.clear();
  return true;
}

void Engine::run() {
  t_io_thread = true;
  pthread_setname_np(pthread_self(), "lx-rest-io");
  for (;;) {
    while (!stopping_.load(std::memory_order_acquire) && !leaving_.load(std::memory_order_acquire)) {
      run_inbox();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      }
      signal_heads();
      int wait_ms = check_deadlines();
      // Completions posted to this thread just now (and the transfers they
      // start) are taken up before anything is waited for. A deadline call
      // made from elsewhere after this wakes the thread when it falls due
      // before the wait ends.
      bool queued = false;
      {
        std::lock_guard lock(mu_);
        queued = !inbox_.empty();
        const auto now = Clock::now();
        if (!calls_.empty()) {
          const auto until = std::chrono::ceil<std::chrono::milliseconds>(calls_.begin()->first.first - now).count();
          wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
        }
        wait_end_ = queued ? Clock::time_point::min() : now + std::chrono::milliseconds(wait_ms);
      }
      if (!queued) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // OpenSSL's state of this thread, freed now rather than by the thread's
    // exit handlers, which may run while the process cleans OpenSSL up (made
    // again should the thread go on).
    OPENSSL_thread_stop();
    std::lock_guard lock(exit_mu_);
    // A fork's come-back that came first keeps it in its loop.
    if (stopping_.load(std::memory_order_acquire) || leaving_.load(std::memory_order_acquire)) {
      exited_ = true;
      break;
    }
  }
  exited_cv_.notify_all();
}

class CurlClient final : public HttpSender {
 public:
  explicit CurlClient(HttpClientOptions options) : core_(std::make_shared<ClientCore>()) {
    std::string ca_file = std::move(options.ca_file);
    if (ca_file.empty()) {
      if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca_file = env;
    }
    core_->ca = ca_roots(ca_file);
    core_->max_idle_s = static_cast<long>(options.max_idle.count());
    id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
  }

  asio::awaitable<SendOutcome> send(HttpRequest request, SteadyTime deadline) override {
    if (auto why = plain_transport_refusal(request.url))
      co_return SendOutcome{SendFailure{*why, false}};
    const bool plain = strncasecmp(request.url.c_str(), "https:", 6) != 0;
    if (!plain && !core_->ca.error.empty()) co_return SendOutcome{SendFailure{core_->ca.error, false}};
    if (Clock::now() >= deadline) co_return SendOutcome{TimedOut{}};
    auto t = std::make_shared<Transfer>();
    t->client = core_;
    t->idempotent = request.method == HTTPMethod::GET;
    t->plain = plain;
    t->request = std::move(request);
    t->head_deadline = deadline;
    t->max_body = BodyLimits{}.max_bytes;
    auto initiation = [t](auto handler) {
      t->head_handler = HeadHandler(std::move(handler));
      Engine::instance().submit([t] { Engine::instance().start(t); });
    };
    SendOutcome outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(SendOutcome)>(initiation, asio::use_awaitable);
    co_return outcome;
  }

  std::string debug() const override {
    return "Client { id: " + std::to_string(id_) + ", http: \"HTTP/1.1\", tls: \"verified\", backend: \"libcurl " +
           std::string(curl_version_info(CURLVERSION_NOW)->version) + "\" }";
  }

 private:
  std::shared_ptr<ClientCore> core_;
  std::uint64_t id_ = 0;
  static inline std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace

namespace io_thread {

void post(Job job) { Engine::instance().submit(std::move(job)); }

bool here() noexcept { return Engine::on_io_thread(); }

boost::asio::execution_context& context() noexcept {
  return boost::asio::query(lx_core::runtime::executor(), boost::asio::execution::context);
}

std::uint64_t call_at(std::chrono::steady_clock::time_point deadline, std::function<void()> fn) {
  return Engine::instance().call_at(deadline, std::move(fn));
}

void cancel(std::uint64_t id) noexcept { Engine::instance().cancel_call(id); }

}  // namespace io_thread

std::unique_ptr<ResponseBody> make_memory_body(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

std::shared_ptr<HttpSender> create_client(HttpClientOptions options) {
  Engine::instance();  // starts the I/O thread
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace lx_core::client::rest
