// The listening side of the change notices: one connection, one thread,
// a heartbeat that compares the sequence with the numbers seen.
#include "platform/kv/pgchanges.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "platform/codec/codec.h"
#include "platform/kv/pgurl.h"

namespace hg::kv {

using Clock = std::chrono::steady_clock;

struct ChangeListener::Impl {
  std::string url;
  ChangeEvents ev;
  ChangeListenerOptions o;
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};  // a pipe that ends the thread's waits
  std::thread thread;

  PGconn* conn = nullptr;
  std::uint64_t next = 1;        // the lowest number not seen yet
  std::set<std::uint64_t> seen;  // numbers above next seen already
  std::optional<Clock::time_point> gapSince;
  struct Pending {
    Clock::time_point due;
    std::uint64_t number;  // 0: a repeat, not counted again
    std::string payload;
  };
  std::deque<Pending> pending;  // delayed notices and repeats, by due time

  void run();
  bool connect();
  void drop();
  void take(std::uint64_t number, std::string_view keyPart, bool count);
  void onNotice(std::string_view payload);
  bool heartbeat();
  void deliverDue(Clock::time_point now);
  void schedule(Pending p);
};

ChangeListener::ChangeListener(std::string url, ChangeEvents events, ChangeListenerOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->ev = std::move(events);
  impl_->o = std::move(opts);
  if (::pipe(impl_->wake) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ChangeListener::~ChangeListener() {
  impl_->stop = true;
  if (impl_->wake[1] >= 0) {
    char c = 0;
    (void)!::write(impl_->wake[1], &c, 1);
  }
  impl_->thread.join();
  impl_->drop();
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

namespace {
std::string sequenceOf(const std::string& table) { return table + "_changes"; }

// The sequence's last number handed out; 0 before the first.
std::optional<std::uint64_t> lastNumber(PGconn* c, const std::string& table) {
  const std::string sql = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + sequenceOf(table);
  PGresult* r = PQexec(c, sql.c_str());
  std::optional<std::uint64_t> out;
  if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
    out = std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
  PQclear(r);
  return out;
}
}  // namespace

bool ChangeListener::Impl::connect() {
  const char* keys[] = {"connect_timeout",  "tcp_user_timeout", "keepalives_idle",
                        "application_name", "dbname",           nullptr};
  const char* vals[] = {"5", "2000", "5", "harrowgap-changes", url.c_str(), nullptr};
  conn = PQconnectdbParams(keys, vals, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    drop();
    return false;
  }
  // The server's messages (a connection ended by it) are the caller's to report, as events.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The table name comes from the program (checked by openPostgres), never outside input.
  PGresult* r = PQexec(conn, ("LISTEN " + o.table).c_str());
  const bool listening = r && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  auto last = listening ? lastNumber(conn, o.table) : std::nullopt;
  if (!last) {
    drop();
    return false;
  }
  // What changed before the notices flowed is not known: all of it may be old.
  next = *last + 1;
  seen.clear();
  gapSince.reset();
  ev.stale();
  ev.live(true);
  return true;
}

void ChangeListener::Impl::drop() {
  if (conn) PQfinish(conn);
  conn = nullptr;
}

void ChangeListener::Impl::take(std::uint64_t number, std::string_view keyPart, bool count) {
  if (count && number >= next) {
    seen.insert(number);
    while (!seen.empty() && *seen.begin() == next) {
      seen.erase(seen.begin());
      ++next;
    }
  }
  if (keyPart == "*") {
    ev.anyChanged();
    return;
  }
  auto key = codec::hexDecode(keyPart);
  if (!key) {
    ev.anyChanged();
    return;
  }
  ev.changed(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

void ChangeListener::Impl::schedule(Pending p) {
  auto at = pending.end();
  while (at != pending.begin() && std::prev(at)->due > p.due) --at;
  pending.insert(at, std::move(p));
}

void ChangeListener::Impl::onNotice(std::string_view payload) {
  const auto colon = payload.find(':');
  if (colon == std::string_view::npos) return;
  const std::uint64_t number = std::strtoull(std::string(payload.substr(0, colon)).c_str(), nullptr, 10);
  const auto now = Clock::now();
  if (o.fault) {
    auto delay = o.fault(number);
    if (!delay) return;
    if (delay->count() > 0) {
      schedule({now + *delay, number, std::string(payload)});
      return;
    }
  }
  take(number, payload.substr(colon + 1), true);
  schedule({now + o.again, 0, std::string(payload)});
}

void ChangeListener::Impl::deliverDue(Clock::time_point now) {
  while (!pending.empty() && pending.front().due <= now) {
    Pending p = std::move(pending.front());
    pending.pop_front();
    const auto colon = p.payload.find(':');
    take(p.number, std::string_view(p.payload).substr(colon + 1), p.number != 0);
    if (p.number != 0) schedule({now + o.again, 0, std::move(p.payload)});
  }
}

bool ChangeListener::Impl::heartbeat() {
  auto last = lastNumber(conn, o.table);
  if (!last) return false;
  const auto now = Clock::now();
  if (*last < next) {
    gapSince.reset();
    return true;
  }
  if (!gapSince) {
    gapSince = now;
    return true;
  }
  if (now - *gapSince >= o.gapGrace) {
    // Numbers handed out long ago never arrived: a notice was lost (or a
    // writing transaction rolled back). Everything read so far is suspect.
    ev.stale();
    next = *last + 1;
    seen.erase(seen.begin(), seen.lower_bound(next));
    gapSince.reset();
  }
  return true;
}

void ChangeListener::Impl::run() {
  auto nextBeat = Clock::now();
  while (!stop) {
    if (!conn && !connect()) {
      pollfd p{wake[0], POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(o.retry.count()));
      continue;
    }
    auto now = Clock::now();
    auto until = nextBeat;
    if (!pending.empty() && pending.front().due < until) until = pending.front().due;
    const int wait =
        until > now ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()) : 0;
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake[0], POLLIN, 0}};
    (void)::poll(fds, 2, wait);
    if (stop) break;
    bool good = PQconsumeInput(conn) != 0 && PQstatus(conn) == CONNECTION_OK;
    while (PGnotify* n = PQnotifies(conn)) {
      onNotice(n->extra ? std::string_view(n->extra) : std::string_view());
      PQfreemem(n);
    }
    now = Clock::now();
    deliverDue(now);
    if (good && now >= nextBeat) {
      good = heartbeat();
      nextBeat = Clock::now() + o.heartbeat;
      while (PGnotify* n = PQnotifies(conn)) {  // those that came during the query
        onNotice(n->extra ? std::string_view(n->extra) : std::string_view());
        PQfreemem(n);
      }
    }
    if (!good) {
      drop();
      ev.live(false);
      // A server that just ended its connections (a restart) is given a moment.
      pollfd p{wake[0], POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(o.retry.count()));
    }
  }
}

}  // namespace hg::kv
