// libcurl multi engine: one thread owns the multi handle and every easy
// handle; other threads only hand requests over through the queue and wake
// the engine with curl_multi_wakeup.
#include "platform/httpc/client.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace hg::httpc {

namespace {

// CA file that replaces the system roots for VerifySystem (tests only).
std::mutex gRootsMu;
std::string gSystemRootsOverride;

std::string systemRootsOverride() {
  std::lock_guard l(gRootsMu);
  return gSystemRootsOverride;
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

std::string prefix(const Request& req) { return opName(req.method) + " " + quote(req.url) + ": "; }

bool hasPrefixNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

// A connection cache of its own (a curl share of connections). It is used
// only on the engine thread; the engine frees it once no transfer holds it.
class ConnectionPool {
 public:
  ConnectionPool() : share(curl_share_init()) {
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ConnectionPool();
  CURLSH* share;
};

namespace {

struct Transfer {
  Request req;
  std::function<void(Result<Response>)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response resp;
  bool tooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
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

// Turns a SOCKS5 proxy URL into the form in which curl lets the proxy
// resolve names; other proxy URLs go to curl unchanged.
std::string proxyForCurl(const std::string& proxy) {
  for (std::string_view scheme : {"socks5://", "socks5h://"}) {
    if (hasPrefixNoCase(proxy, scheme)) return "socks5h://" + proxy.substr(scheme.size());
  }
  return proxy;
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
  good &= ok(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  good &= ok(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody));
  good &= ok(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  good &= ok(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader));
  good &= ok(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  good &= ok(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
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
  return {};
}

Result<Response> finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
    return std::move(t.resp);
  }
  if (t.tooLarge)
    return fail(prefix(t.req) + Sprintf("response body larger than %d bytes", t.req.maxBody));
  std::string text = prefix(t.req) + curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) return failKind(Error::Kind::Timeout, text);
  return fail(text);
}

class Engine {
 public:
  Engine() {
    static const bool globalOk = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)globalOk;
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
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
    curl_multi_wakeup(multi_);
  }

  bool onEngineThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Hands a pool's share to the engine thread, which frees it.
  void retire(CURLSH* sh) {
    {
      std::lock_guard l(mu_);
      retired_.push_back(sh);
    }
    curl_multi_wakeup(multi_);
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

  void start(std::unique_ptr<Transfer> t) {
    if (auto bad = validateUrl(t->req.method, t->req.url); !bad) {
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
    active_.push_back(std::move(t));
  }

  void reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi_, e);
      for (auto it = active_.begin(); it != active_.end(); ++it) {
        if ((*it)->easy == e) {
          std::unique_ptr<Transfer> t = std::move(*it);
          active_.erase(it);
          Result<Response> r = finish(*t, code);
          complete(*t, std::move(r));
          break;
        }
      }
    }
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stopping;
      {
        std::lock_guard l(mu_);
        incoming.swap(queue_);
        stopping = stop_;
        retiredLocal_.insert(retiredLocal_.end(), retired_.begin(), retired_.end());
        retired_.clear();
      }
      if (stopping) {
        for (auto& t : incoming) complete(*t, fail(prefix(t->req) + "client is shutting down"));
        for (auto& t : active_) {
          curl_multi_remove_handle(multi_, t->easy);
          complete(*t, fail(prefix(t->req) + "client is shutting down"));
        }
        active_.clear();
        return;
      }
      for (auto& t : incoming) start(std::move(t));
      int running = 0;
      curl_multi_perform(multi_, &running);
      reap();
      if (!retiredLocal_.empty()) freeRetired(retiredLocal_);
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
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
  std::mutex mu_;
  bool stop_ = false;
  std::vector<CURLSH*> retired_;        // under mu_
  std::vector<CURLSH*> retiredLocal_;   // engine thread only
  std::deque<std::unique_ptr<Transfer>> queue_;
  std::vector<std::unique_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  if (share) engine().retire(share);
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

void performAsync(Request req, std::function<void(Result<Response>)> done) {
  auto t = std::make_unique<Transfer>();
  t->req = std::move(req);
  t->done = std::move(done);
  engine().submit(std::move(t));
}

Result<Response> perform(const Request& req) {
  Engine& e = engine();
  if (e.onEngineThread()) return fail(prefix(req) + "blocking request made on the client's own thread");
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  performAsync(req, [promise](Result<Response> r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::string canonicalHeaderName(std::string_view name) {
  // Names with characters outside the token set are left as they are.
  for (unsigned char c : name) {
    bool token = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string r(name);
  bool upper = true;
  for (char& c : r) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return r;
}

void setSystemRootsFileForTesting(std::string pemFile) {
  std::lock_guard l(gRootsMu);
  gSystemRootsOverride = std::move(pemFile);
}

}  // namespace hg::httpc
