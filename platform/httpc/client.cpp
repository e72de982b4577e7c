// libcurl multi engines: each engine's thread owns its multi handle and
// every easy handle on it and drives them with curl's socket interface over
// epoll; other threads only hand requests over through the queue and wake
// the engine through an eventfd.
#include "platform/httpc/client.h"

#include "platform/base/nodestructor.h"
#include "platform/httpc/await.h"

#include "platform/exec/await.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base/format.h"
#include "platform/base/netaddr.h"
#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"
#include "platform/exec/shares.h"
#include "platform/log/log.h"

namespace hg::httpc {

namespace net = boost::asio;

namespace {

// CA file that replaces the system roots for VerifySystem (tests only).
// Never destroyed: transfers may still start while the process exits.
std::mutex gRootsMu;
std::string& systemRootsOverrideText() {
  static NoDestructor<std::string> s;
  return *s;
}

std::string systemRootsOverride() {
  std::lock_guard l(gRootsMu);
  return systemRootsOverrideText();
}

// "POST" → "Post", as the error texts name the operation.
std::string opName(std::string_view method) {
  std::string r;
  for (std::size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    r += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return r;
}

// A quoted URL with control characters, quotes and backslashes escaped, so
// that a hostile URL cannot break a log line.
std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          r += "\\x";
          r += hex[c >> 4];
          r += hex[c & 15];
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  r += '"';
  return r;
}

// The URL as error texts show it: a password in its user information is
// replaced by "xxxxx", so no error (and no log line quoting one) carries it.
std::string redacted(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority(url.data() + start, (end == std::string::npos ? url.size() : end) - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "xxxxx" + url.substr(start + at);
}

std::string prefix(const Request& req) { return opName(req.method) + " " + quote(redacted(req.url)) + ": "; }

bool hasPrefixNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

namespace {
class Engine;
}  // namespace

// A connection cache of its own (a curl share of connections), bound to one
// engine when made. It is used only on that engine's thread, which frees it
// once no transfer holds it; every request of the pool runs on that engine.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  CURLSH* share;
  Engine* engine;
};

bool BodyBudget::take(std::size_t n) {
  std::size_t now = held_.load();
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n));
  return true;
}

namespace {

struct Transfer {
  std::uint64_t id = 0;  // names it for a cancellation
  Request req;
  std::function<void(Result<Response>)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response resp;
  bool tooLarge = false;
  bool overBudget = false;
  bool addressRefused = false;
  std::size_t charged = 0;  // bytes taken from req.bodyBudget and not handed on
  bool shareRefused = false;
  // The call's hold on the machine it connects to (the last one tried).
  std::optional<exec::Share> share;

  ~Transfer() {
    if (charged) req.bodyBudget->give(charged);
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->resp.body.size() + len > t->req.maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (t->req.bodyBudget) {
    if (!t->req.bodyBudget->take(len)) {
      t->overBudget = true;
      return 0;
    }
    t->charged += len;
  }
  t->resp.body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (a redirect, 100 Continue): keep only the last one.
    t->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// Opens the socket of a connection only to an address the request allows,
// and only while the machine behind it holds less than its share of calls.
// A proxy connection is the operator's own and counts for nothing.
curl_socket_t openSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && t->req.proxy.empty()) {
    if (t->req.allowAddress && !t->req.allowAddress(&a->addr, a->addrlen)) {
      t->addressRefused = true;
      return CURL_SOCKET_BAD;
    }
    t->share.reset();
    if (auto s = exec::addressCalls().take(netaddr::machineKey(&a->addr, a->addrlen))) t->share.emplace(std::move(*s));
    if (!t->share) {
      t->shareRefused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Turns a SOCKS5 proxy URL into the form in which curl lets the proxy
// resolve names; other proxy URLs go to curl unchanged.
std::string proxyForCurl(const std::string& proxy) {
  for (std::string_view scheme : {"socks5://", "socks5h://"}) {
    if (hasPrefixNoCase(proxy, scheme)) return "socks5h://" + proxy.substr(scheme.size());
  }
  return proxy;
}

// curl writes each header line as given, so a value carrying CR or LF would
// add header lines of its own (a key or macaroon field is user input). Names
// must be tokens; values may hold no control character other than tab. The
// text names the header, never its value, which may be a credential.
Result<void> validateHeaders(const Request& r) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : r.headers) {
    bool nameOk = !name.empty();
    for (unsigned char c : name)
      if (!std::isalnum(c) && kTokenMarks.find(static_cast<char>(c)) == std::string_view::npos) nameOk = false;
    if (!nameOk) return fail(prefix(r) + "invalid header field name " + quote(name));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(prefix(r) + "invalid header field value for " + quote(name));
  }
  return {};
}

Result<void> setup(Transfer& t) {
  const Request& r = t.req;
  CURL* e = curl_easy_init();
  if (!e) return fail(prefix(r) + "cannot create transfer");
  t.easy = e;
  auto ok = [&](CURLcode c) { return c == CURLE_OK; };
  bool good = true;
  good &= ok(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
  good &= ok(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  good &= ok(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  good &= ok(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  good &= ok(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody));
  good &= ok(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  good &= ok(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader));
  good &= ok(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  good &= ok(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  // Answers are small and many calls wait at once: a receive buffer of 4 KiB
  // (or the request's own size) instead of curl's 16 KiB keeps a waiting
  // call cheap; larger bodies simply arrive in more pieces.
  good &= ok(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(r.receiveBuffer)));
  // Without a pool every request has a connection of its own: nothing made
  // for one call (its TLS roots, its proxy) can serve another. With one, only
  // requests of that pool reuse each other's connections.
  if (r.pool) {
    good &= ok(curl_easy_setopt(e, CURLOPT_SHARE, r.pool->share));
  } else {
    good &= ok(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    good &= ok(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  }
  good &= ok(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  if (r.timeout.count() > 0)
    good &= ok(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count())));
  if (r.followRedirects) {
    good &= ok(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    good &= ok(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
  }
  if (r.proxy.empty()) {
    good &= ok(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket));
    good &= ok(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t));
  }
  if (r.proxy.empty()) {
    // An empty proxy also disables the proxy environment variables.
    good &= ok(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  } else {
    std::string p = proxyForCurl(r.proxy);
    good &= ok(curl_easy_setopt(e, CURLOPT_PROXY, p.c_str()));
    if (p.starts_with("socks5h://"))
      good &= ok(curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME)));
    good &= ok(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));  // ignore no_proxy
  }
  switch (r.tls) {
    case Tls::VerifySystem: {
      std::string file = systemRootsOverride();
      if (!file.empty()) {
        good &= ok(curl_easy_setopt(e, CURLOPT_CAINFO, file.c_str()));
        good &= ok(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
      }
      break;
    }
    case Tls::NoVerify:
      good &= ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
      good &= ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
      break;
    case Tls::CustomRoots: {
      curl_blob blob{const_cast<char*>(r.caPem.data()), r.caPem.size(), CURL_BLOB_COPY};
      good &= ok(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
      // Only the given roots: no system directory beside them.
      good &= ok(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
      break;
    }
  }

  bool hasContentType = false, hasExpect = false;
  for (const auto& [name, value] : r.headers) {
    if (hasPrefixNoCase(name, "content-type") && name.size() == 12) hasContentType = true;
    if (hasPrefixNoCase(name, "expect") && name.size() == 6) hasExpect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // curl would add a form Content-Type and "Expect: 100-continue" to bodies
  // on its own; the caller's headers are the only ones meant.
  if (!hasContentType) t.headers = curl_slist_append(t.headers, "Content-Type:");
  if (!hasExpect) t.headers = curl_slist_append(t.headers, "Expect:");
  good &= ok(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));

  if (r.method == "GET") {
    good &= ok(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (r.method == "HEAD") {
    good &= ok(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    if (r.method != "POST") good &= ok(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    if (r.method == "POST" || !r.body.empty()) {
      good &= ok(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())));
      good &= ok(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
    }
  }
  if (!good) return fail(prefix(r) + "unsupported transfer option");
  // curl holds its own copies of the header lines and the roots now; a call
  // that waits long keeps only what its error texts and its body need.
  t.req.headers = {};
  t.req.caPem = {};
  return {};
}

Result<Response> finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
    if (t.charged) {
      t.resp.budgetHold =
          std::shared_ptr<void>(nullptr, [budget = t.req.bodyBudget, n = t.charged](void*) { budget->give(n); });
      t.charged = 0;
    }
    return std::move(t.resp);
  }
  if (t.tooLarge)
    return fail(prefix(t.req) + Sprintf("response body larger than %d bytes", t.req.maxBody));
  if (t.overBudget) return fail(prefix(t.req) + "too many answer bytes in flight");
  if (t.shareRefused && code == CURLE_COULDNT_CONNECT)
    return fail(prefix(t.req) + "too many calls to this address in flight");
  if (t.addressRefused && code == CURLE_COULDNT_CONNECT)
    return fail(prefix(t.req) + "destination address not allowed");
  std::string text = prefix(t.req) + curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) return failKind(Error::Kind::Timeout, text);
  return fail(text);
}

// The engine thread waits in epoll on every socket curl asks about, plus an
// eventfd that other threads signal when they queue a request or a pool.
// curl_multi_socket_action then touches only the transfers whose sockets are
// ready or whose timers are due, so the cost of a wake-up does not grow with
// the number of transfers outstanding.
class Engine {
 public:
  Engine() {
    static const bool globalOk = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)globalOk;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
        hg::log.error().msg("http client cannot watch its wake-up descriptor");
    } else {
      hg::log.error().msg("http client cannot create its event descriptors");
    }
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard l(mu_);
      if (!stop_) {
        queue_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      complete(*t, fail(prefix(t->req) + "client is shutting down"));
      return;
    }
    wake();
  }

  bool onEngineThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Ends the transfer of that id (started or still queued) with the
  // cancellation error; nothing when it has ended already.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard l(mu_);
      cancels_.push_back(id);
    }
    wake();
  }

  // Hands a pool's share to the engine thread, which frees it.
  void retire(CURLSH* sh) {
    {
      std::lock_guard l(mu_);
      retired_.push_back(sh);
    }
    wake();
  }

 private:
  static void complete(Transfer& t, Result<Response> r) {
    if (!t.done) return;
    try {
      t.done(std::move(r));
    } catch (...) {
      hg::log.error().msg("http client completion threw");
    }
  }

  // Signals the engine thread. One signal stands for any number of queued
  // items: a caller writes only when no signal is pending yet.
  void wake() {
    if (wakePending_.exchange(true)) return;
    std::uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Curl tells which events it wants on a socket; the epoll set mirrors that.
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    // A socket curl has reported before is modified; a new one (or one that
    // was closed and its number reused) is added.
    if (epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev) != 0) {
      if (errno != ENOENT || epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev) != 0)
        hg::log.error().msg("http client cannot watch a socket");
    }
    return 0;
  }

  // Curl's single timer: -1 removes it, 0 asks to act at once.
  static int onTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (ms < 0) {
      self->timerSet_ = false;
    } else {
      self->timerSet_ = true;
      self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void start(std::unique_ptr<Transfer> t) {
    if (auto bad = validateUrl(t->req.method, t->req.url); !bad) {
      complete(*t, fail(bad.error()));
      return;
    }
    if (auto bad = validateHeaders(t->req); !bad) {
      complete(*t, fail(bad.error()));
      return;
    }
    if (auto s = setup(*t); !s) {
      complete(*t, fail(s.error()));
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      complete(*t, fail(prefix(t->req) + "cannot start transfer"));
      return;
    }
    CURL* e = t->easy;
    ids_.emplace(t->id, e);
    active_.emplace(e, std::move(t));
  }

  void cancelNow(std::uint64_t id) {
    auto at = ids_.find(id);
    if (at == ids_.end()) return;
    CURL* e = at->second;
    ids_.erase(at);
    curl_multi_remove_handle(multi_, e);
    auto it = active_.find(e);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    complete(*t, fail(prefix(t->req) + exec::kCancelledText));
  }

  void reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi_, e);
      auto it = active_.find(e);
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      ids_.erase(t->id);
      Result<Response> r = finish(*t, code);
      complete(*t, std::move(r));
    }
  }

  // Milliseconds epoll may wait: until curl's timer is due, and at most a
  // second so that pools still in use are looked at again.
  int waitMs() const {
    int cap = 1000;
    if (!timerSet_) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left < cap ? static_cast<int>(left) : cap;
  }

  void run() {
    constexpr int kEvents = 512;
    epoll_event events[kEvents];
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      bool stopping;
      {
        std::lock_guard l(mu_);
        incoming.swap(queue_);
        cancels.swap(cancels_);
        stopping = stop_;
        retiredLocal_.insert(retiredLocal_.end(), retired_.begin(), retired_.end());
        retired_.clear();
      }
      if (stopping) {
        for (auto& t : incoming) complete(*t, fail(prefix(t->req) + "client is shutting down"));
        for (auto& [e, t] : active_) {
          curl_multi_remove_handle(multi_, e);
          complete(*t, fail(prefix(t->req) + "client is shutting down"));
        }
        active_.clear();
        return;
      }
      for (auto& t : incoming) start(std::move(t));
      for (std::uint64_t id : cancels) cancelNow(id);
      if (!retiredLocal_.empty()) freeRetired(retiredLocal_);

      int n = epoll_wait(epoll_, events, kEvents, waitMs());
      if (n < 0 && errno != EINTR) {
        hg::log.error().msg("http client cannot wait for its sockets");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      int running = 0;
      for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t v;
          while (read(wake_, &v, sizeof v) < 0 && errno == EINTR) {
          }
          // Cleared before the queue is taken above, so a later submit
          // signals again.
          wakePending_.store(false);
          continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      if (timerSet_ && std::chrono::steady_clock::now() >= deadline_) {
        timerSet_ = false;  // curl sets it again when it wants another
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      reap();
    }
  }

  // Frees pools whose last owner has gone; a pool still in use waits.
  void freeRetired(std::vector<CURLSH*>& retired) {
    std::vector<CURLSH*> keep;
    for (CURLSH* sh : retired)
      if (curl_share_cleanup(sh) == CURLSHE_IN_USE) keep.push_back(sh);
    retired.swap(keep);
  }

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;                       // eventfd
  std::atomic<bool> wakePending_{false};
  std::mutex mu_;
  bool stop_ = false;
  std::vector<CURLSH*> retired_;        // under mu_
  // Engine thread only from here on.
  std::vector<CURLSH*> retiredLocal_;
  bool timerSet_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::deque<std::unique_ptr<Transfer>> queue_;    // under mu_
  std::vector<std::uint64_t> cancels_;             // under mu_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::unordered_map<std::uint64_t, CURL*> ids_;
  std::thread thread_;
};

// A few engines, each a thread with a multi handle of its own, so that the
// transfers of thousands of watches are not all bound to one core. A request
// without a pool goes to the next engine in turn; a pool's requests go to
// the engine the pool was bound to.
class Engines {
 public:
  Engines() {
    unsigned cores = std::thread::hardware_concurrency();
    unsigned n = cores == 0 ? 1 : (cores < kMaxEngines ? cores : kMaxEngines);
    for (unsigned i = 0; i < n; i++) all_.push_back(std::make_unique<Engine>());
  }

  Engine& next() { return *all_[next_.fetch_add(1, std::memory_order_relaxed) % all_.size()]; }

  bool onEngineThread() const {
    for (const auto& e : all_)
      if (e->onEngineThread()) return true;
    return false;
  }

 private:
  static constexpr unsigned kMaxEngines = 4;
  std::vector<std::unique_ptr<Engine>> all_;
  std::atomic<std::size_t> next_{0};
};

// Never destroyed: timer threads may release a pool (and so touch its
// engine) while the process exits.
Engines& engines() {
  static NoDestructor<Engines> e;
  return *e;
}

}  // namespace

ConnectionPool::ConnectionPool() : share(curl_share_init()), engine(&engines().next()) {
  if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

ConnectionPool::~ConnectionPool() {
  if (share) engine->retire(share);
}

std::shared_ptr<ConnectionPool> newConnectionPool() { return std::make_shared<ConnectionPool>(); }

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; i++)
      same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return "";
}

Result<void> validateUrl(std::string_view method, std::string_view url) {
  Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail(prefix(r) + "invalid control character in URL");
  }
  if (!hasPrefixNoCase(url, "http://") && !hasPrefixNoCase(url, "https://")) {
    auto colon = url.find(':');
    std::string scheme = colon == std::string_view::npos ? "" : std::string(url.substr(0, colon));
    return fail(prefix(r) + Sprintf("unsupported protocol scheme %s", quote(scheme)));
  }
  return {};
}

namespace {

std::atomic<std::uint64_t> gNextId{1};

std::unique_ptr<Transfer> newTransfer(Request req) {
  auto t = std::make_unique<Transfer>();
  t->id = gNextId.fetch_add(1, std::memory_order_relaxed);
  t->req = std::move(req);
  return t;
}

// Starts the transfer (its done set); the engine and id that cancel it.
std::pair<Engine*, std::uint64_t> submit(std::unique_ptr<Transfer> t) {
  Engine& e = t->req.pool ? *t->req.pool->engine : engines().next();
  std::uint64_t id = t->id;
  e.submit(std::move(t));
  return {&e, id};
}

std::pair<Engine*, std::uint64_t> start(Request req, std::function<void(Result<Response>)> done) {
  auto t = newTransfer(std::move(req));
  t->done = std::move(done);
  return submit(std::move(t));
}

// fetch's wait. The request is in the transfer already, so the frame that
// waits holds its pointer only.
net::awaitable<Result<Response>> awaitTransfer(std::unique_ptr<Transfer> t, std::shared_ptr<exec::CancelToken> cancel) {
  if (cancel && cancel->cancelled()) co_return fail(prefix(t->req) + exec::kCancelledText);
  // Lives in this frame until the call has resumed it: the token's callback
  // ends the transfer, which then completes with the cancellation error.
  std::optional<exec::CancelToken::Registration> registration;
  auto initiate = [&](auto handler) {
    exec::Resumer<decltype(handler)> resume(std::move(handler));
    t->done = [resume](Result<Response> r) { resume(std::move(r)); };
    auto [engine, id] = submit(std::move(t));
    if (cancel) registration.emplace(exec::CancelToken::onCancel(cancel, [engine, id] { engine->cancel(id); }));
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(Result<Response>)>(initiate,
                                                                                                net::use_awaitable);
}

}  // namespace

void performAsync(Request req, std::function<void(Result<Response>)> done) { start(std::move(req), std::move(done)); }

Result<Response> perform(const Request& req) {
  if (engines().onEngineThread()) return fail(prefix(req) + "blocking request made on the client's own thread");
  auto cancel = exec::currentCancel();
  if (cancel && cancel->cancelled()) return fail(prefix(req) + exec::kCancelledText);
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  auto [engine, id] = start(req, [promise](Result<Response> r) { promise->set_value(std::move(r)); });
  // A client that goes away ends the wait: the engine completes the
  // transfer with the cancellation error.
  auto registration = exec::CancelToken::onCancel(cancel, [engine, id] { engine->cancel(id); });
  exec::BlockingWait waiting;
  return future.get();
}

net::awaitable<Result<Response>> fetch(Request req, std::shared_ptr<exec::CancelToken> cancel) {
  return awaitTransfer(newTransfer(std::move(req)), std::move(cancel));
}

void setSystemRootsFileForTesting(std::string pemFile) {
  std::lock_guard l(gRootsMu);
  systemRootsOverrideText() = std::move(pemFile);
}

}  // namespace hg::httpc
