// PostgreSQL behind kv::Store: a connection pool, binary parameters and
// results, one transaction per batch and per iteration.
#include "platform/kv/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kv/pgurl.h"
#include "platform/log/log.h"

namespace hg::kv {
namespace {

// The statements of one table. The table name comes from the program
// (PostgresOptions::table, checked by validTable), never from outside input.
struct Sql {
  explicit Sql(const std::string& t)
      : table(t),
        create("CREATE TABLE IF NOT EXISTS " + t + " (k bytea PRIMARY KEY, v bytea NOT NULL)"),
        exists("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = '" + t + "'"),
        get("SELECT v FROM " + t + " WHERE k = $1"),
        set("INSERT INTO " + t + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = excluded.v"),
        insert("INSERT INTO " + t + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO NOTHING"),
        del("DELETE FROM " + t + " WHERE k = $1"),
        replace("UPDATE " + t + " SET v = $3 WHERE k = $1 AND v = $2"),
        delIf("DELETE FROM " + t + " WHERE k = $1 AND v = $2"),
        firstPage("SELECT k, v FROM " + t + " ORDER BY k LIMIT 1000"),
        nextPage("SELECT k, v FROM " + t + " WHERE k > $1 ORDER BY k LIMIT 1000") {}
  std::string table, create, exists, get, set, insert, del, replace, delIf, firstPage, nextPage;
  // The upsert of n rows in one statement, made on first use.
  const std::string& multiSet(std::size_t n) const;
  // The compare-and-set of n rows in one statement (returning the keys that
  // applied), made on first use.
  const std::string& multiReplace(std::size_t n) const;

 private:
  mutable std::once_flag once_, onceReplace_;
  mutable std::vector<std::string> multi_, multiReplace_;
};

// Lower-case letters, digits and "_", starting with a letter: a name that
// needs no quoting and cannot change what a statement does.
bool validTable(const std::string& t) {
  if (t.empty() || t.size() > 63 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

constexpr int kPage = 1000;
// Rows of one multi-row upsert in a batch (two parameters each).
constexpr std::size_t kMultiRows = 250;
// Rows of one multi-row compare-and-set (three parameters each).
constexpr std::size_t kReplaceRows = 500;

// One line of libpq's message (it ends lines with "\n" and indents with
// "\t"), password removed.
std::string oneLine(std::string text, const std::vector<std::string>& secrets) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return scrub(out, secrets);
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Runs sql with binary text parameters and binary results.
PgResult runAll(PGconn* c, const char* sql, const std::vector<std::string_view>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (std::string_view p : params) {
    values.push_back(p.data() ? p.data() : "");
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(1);
  }
  return PgResult(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                               formats.data(), 1));
}

PgResult run(PGconn* c, const char* sql, std::initializer_list<std::string_view> params = {}) {
  return runAll(c, sql, std::vector<std::string_view>(params));
}

// "($1<cast>, $2<cast>), ($3<cast>, $4<cast>)" for rows of perRow
// placeholders: placeholders only, never data.
std::string placeholderRows(std::size_t rows, std::size_t perRow, std::string_view cast = {}) {
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    out += i ? ", (" : "(";
    for (std::size_t j = 0; j < perRow; ++j) {
      if (j) out += ", ";
      out += '$';
      out += std::to_string(perRow * i + j + 1);
      out += cast;
    }
    out += ")";
  }
  return out;
}

const std::string& Sql::multiSet(std::size_t n) const {
  std::call_once(once_, [this] {
    multi_.resize(kMultiRows + 1);
    for (std::size_t rows = 1; rows <= kMultiRows; ++rows)
      multi_[rows] = "INSERT INTO " + table + " (k, v) VALUES " + placeholderRows(rows, 2) +
                     " ON CONFLICT (k) DO UPDATE SET v = excluded.v";
  });
  return multi_[n];
}

const std::string& Sql::multiReplace(std::size_t n) const {
  std::call_once(onceReplace_, [this] {
    multiReplace_.resize(kReplaceRows + 1);
    for (std::size_t rows = 1; rows <= kReplaceRows; ++rows)
      multiReplace_[rows] = "UPDATE " + table + " AS t SET v = u.nv FROM (VALUES " +
                            placeholderRows(rows, 3, "::bytea") +
                            ") AS u (k, ev, nv) WHERE t.k = u.k AND t.v = u.ev RETURNING t.k";
  });
  return multiReplace_[n];
}

bool ok(const PgResult& r) {
  if (!r) return false;
  ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string sqlState(const PgResult& r) {
  const char* s = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

class Pool {
 public:
  Pool(std::string url, std::size_t max, std::chrono::milliseconds wait)
      : url_(std::move(url)), secrets_(urlSecrets(url_)), max_(std::max<std::size_t>(max, 1)), wait_(wait) {}
  ~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

  Error error(std::string what) const { return Error{Error::Kind::Other, "postgres: " + oneLine(std::move(what), secrets_)}; }
  Error error(PGconn* c) const { return error(PQerrorMessage(c)); }

  // The server refused the connection because the database named in the
  // URL does not exist (its text is the only sign at this point).
  static bool missingDatabase(PGconn* c) {
    const std::string_view text = PQerrorMessage(c);
    const char* db = PQdb(c);
    return db && text.find(std::string("database \"") + db + "\" does not exist") != std::string_view::npos;
  }

  // A new connection, or the reason there is none.
  Result<PGconn*> connect() const {
    // Defaults that the URL's own settings override: a bounded connect, and
    // a dead peer noticed within seconds rather than at TCP's own timeout.
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle", "application_name", "dbname", nullptr};
    const char* vals[] = {"5", "10000", "30", "harrowgap", url_.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 1);
    if (!c) return fail(error("out of memory"));
    if (PQstatus(c) != CONNECTION_OK) {
      Error e = missingDatabase(c) ? error(std::string("the database \"") + PQdb(c) +
                                           "\" does not exist on the server: create it first (createdb)")
                                   : error(c);
      PQfinish(c);
      return fail(e);
    }
    // What the server says outside an answer (warnings, and the reason it
    // ends a connection) goes to the log, not raw onto standard error.
    PQsetNoticeProcessor(c, &Pool::notice, const_cast<Pool*>(this));
    return c;
  }

  // One line of the log per message; its severity (the text's first word)
  // picks the level.
  static void notice(void* self, const char* message) {
    const std::string text = oneLine(message ? message : "", static_cast<const Pool*>(self)->secrets_);
    auto severe = [&](std::string_view w) { return text.starts_with(w); };
    if (severe("ERROR") || severe("FATAL") || severe("PANIC"))
      log.error().str("said", text).msg("postgres");
    else if (severe("WARNING"))
      log.info().str("said", text).msg("postgres");
    else
      log.debug().str("said", text).msg("postgres");
  }

  // An idle connection that is still alive, or a new one while the pool
  // has room; otherwise waits for one to come back.
  Result<PGconn*> acquire() {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
      while (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        if (alive(c)) return c;
        PQfinish(c);  // closed by the server while idle (a restart)
        --open_;
      }
      if (open_ < max_) {
        ++open_;
        lk.unlock();
        auto c = connect();
        if (!c) {
          lk.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= max_)
        return fail(error("no free connection to the database"));
    }
  }

  // A connection made with connect() joins the pool as an idle one.
  void adopt(PGconn* c) {
    std::lock_guard lk(mu_);
    ++open_;
    idle_.push_back(c);
  }

  // Back to the pool; a broken connection is closed instead.
  void release(PGconn* c) {
    std::lock_guard lk(mu_);
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      idle_.push_back(c);
    } else {
      PQfinish(c);
      --open_;
    }
    cv_.notify_one();
  }

 private:
  // A server that ends a connection (shutdown, restart, idle kill) sends an
  // error and closes it: the socket turns readable while we expect nothing.
  static bool alive(PGconn* c) {
    if (PQstatus(c) != CONNECTION_OK) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return false;
    if (poll(&p, 1, 0) == 0) return true;
    if (!PQconsumeInput(c)) return false;
    return PQstatus(c) == CONNECTION_OK;
  }

  std::string url_;
  std::vector<std::string> secrets_;
  std::size_t max_;
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  std::size_t open_ = 0;
};

// A pooled connection for the length of one operation.
class Lease {
 public:
  explicit Lease(Pool& p) : pool_(p) {}
  ~Lease() { reset(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Result<void> take() {
    reset();
    auto c = pool_.acquire();
    if (!c) return fail(c.error());
    conn_ = *c;
    return {};
  }
  void reset() {
    if (conn_) pool_.release(conn_);
    conn_ = nullptr;
  }
  PGconn* get() const { return conn_; }
  bool broken() const { return conn_ && PQstatus(conn_) != CONNECTION_OK; }

 private:
  Pool& pool_;
  PGconn* conn_ = nullptr;
};

class PgIterator final : public Iterator {
 public:
  PgIterator(Pool& pool, const Sql& sql) : pool_(pool), sql_(sql), lease_(pool) {}
  ~PgIterator() override { finish(); }

  void seekToFirst() override {
    finish();
    rows_.clear();
    pos_ = 0;
    err_.reset();
    done_ = false;
    // A connection that broke before anything was read is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto r = lease_.take(); !r) {
        err_ = r.error();
        return;
      }
      PgResult b = run(lease_.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      if (ok(b)) {
        inTx_ = true;
        err_.reset();
        fetch(false, {});
        return;
      }
      err_ = pool_.error(lease_.get());
      if (!lease_.broken()) return;
    }
  }
  bool valid() const override { return !err_ && pos_ < rows_.size(); }
  void next() override {
    if (!valid()) return;
    if (++pos_ < rows_.size() || done_) return;
    std::string last = std::move(rows_.back().first);
    fetch(true, last);
  }
  std::string_view key() const override { return rows_[pos_].first; }
  std::string_view value() const override { return rows_[pos_].second; }
  Result<void> status() const override {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  void fetch(bool afterKey, std::string_view after) {
    PgResult r = afterKey ? run(lease_.get(), sql_.nextPage.c_str(), {after}) : run(lease_.get(), sql_.firstPage.c_str());
    rows_.clear();
    pos_ = 0;
    if (!ok(r)) {
      err_ = pool_.error(lease_.get());
      finish();
      return;
    }
    int n = PQntuples(r.get());
    rows_.reserve(n);
    for (int i = 0; i < n; ++i)
      rows_.emplace_back(std::string(PQgetvalue(r.get(), i, 0), PQgetlength(r.get(), i, 0)),
                         std::string(PQgetvalue(r.get(), i, 1), PQgetlength(r.get(), i, 1)));
    done_ = n < kPage;
    if (done_) finish();
  }
  // Ends the snapshot and hands the connection back as soon as the last
  // page is in memory.
  void finish() {
    if (inTx_ && lease_.get()) (void)run(lease_.get(), "ROLLBACK");
    inTx_ = false;
    lease_.reset();
  }

  Pool& pool_;
  const Sql& sql_;
  Lease lease_;
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t pos_ = 0;
  bool done_ = true;
  bool inTx_ = false;
  std::optional<Error> err_;
};

class PgStore final : public Store {
 public:
  PgStore(std::unique_ptr<Pool> pool, const std::string& table) : pool_(std::move(pool)), sql_(table) {}

  Result<std::string> get(std::string_view key) override {
    std::string out;
    bool found = false;
    auto r = repeatable([&](PGconn* c) -> Result<void> {
      PgResult res = run(c, sql_.get.c_str(), {key});
      if (!ok(res)) return fail(pool_->error(c));
      found = PQntuples(res.get()) > 0;
      if (found) out.assign(PQgetvalue(res.get(), 0, 0), PQgetlength(res.get(), 0, 0));
      return {};
    });
    if (!r) return fail(r.error());
    if (!found) return failKind(Error::Kind::NotFound, "not found");
    return out;
  }

  Result<void> set(std::string_view key, std::string_view value) override {
    return repeatable([&](PGconn* c) -> Result<void> {
      if (!ok(run(c, sql_.set.c_str(), {key, value}))) return fail(pool_->error(c));
      return {};
    });
  }

  Result<void> del(std::string_view key) override {
    return repeatable([&](PGconn* c) -> Result<void> {
      if (!ok(run(c, sql_.del.c_str(), {key}))) return fail(pool_->error(c));
      return {};
    });
  }

  Result<void> write(const Batch& batch) override {
    const bool conditional = batch.conditional();
    Lease lease(*pool_);
    // A transaction that the database aborted as a serialisation conflict
    // or deadlock (distributed databases run SERIALIZABLE) wrote nothing:
    // run it again, as one whose connection broke before COMMIT was sent.
    // A connection lost once COMMIT was sent leaves the outcome unknown;
    // only a batch without conditions may then be repeated, since a repeat
    // of a conditional batch that did commit would meet itself; otherwise
    // the error says the outcome is unknown.
    for (int attempt = 0;; ++attempt) {
      if (auto r = lease.take(); !r) return r;
      Outcome o = apply(lease.get(), batch);
      if (o.done) return {};
      if (o.conflict) return failKind(Error::Kind::Conflict, "key already exists");
      const bool broken = lease.broken();
      bool again = o.state == "40001" || o.state == "40P01" || (broken && (!conditional || !o.commitSent));
      if (!again || attempt == 2) {
        if (broken && o.commitSent) o.err.kind = Error::Kind::OutcomeUnknown;
        return fail(o.err);
      }
    }
  }

  // One statement, so one transaction: the row changes only while it still
  // holds expected, and of two callers at once the second finds no such
  // row once the first committed. A connection lost after the statement was
  // sent leaves the outcome unknown: the error is OutcomeUnknown, nothing is
  // repeated (a repeat of a replace that did commit would report a false
  // Conflict).
  Result<void> replace(std::string_view key, std::string_view expected, std::optional<std::string_view> value) override {
    for (int attempt = 0;; ++attempt) {
      Lease lease(*pool_);
      if (auto r = lease.take(); !r) return r;
      PGconn* c = lease.get();
      PgResult res = value ? run(c, sql_.replace.c_str(), {key, expected, *value}) : run(c, sql_.delIf.c_str(), {key, expected});
      if (ok(res)) {
        if (std::strcmp(PQcmdTuples(res.get()), "1") != 0) return failKind(Error::Kind::Conflict, "value changed");
        return {};
      }
      std::string state = sqlState(res);
      if ((state == "40001" || state == "40P01") && attempt < 2) continue;
      Error e = pool_->error(c);
      if (lease.broken()) e.kind = Error::Kind::OutcomeUnknown;
      return fail(e);
    }
  }

  // One statement per kReplaceRows entries, each its own transaction with
  // the guarantees of replace(); the keys it returns are the ones applied.
  // Keys repeated within one statement would be refused: a repeat starts a
  // new statement.
  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override {
    std::vector<bool> applied(list.size(), false);
    for (std::size_t from = 0; from < list.size();) {
      std::size_t to = from;
      std::set<std::string_view> keys;
      std::vector<std::string_view> params;
      while (to < list.size() && keys.size() < kReplaceRows && keys.insert(list[to].key).second) {
        params.push_back(list[to].key);
        params.push_back(list[to].expected);
        params.push_back(list[to].value);
        ++to;
      }
      for (int attempt = 0;; ++attempt) {
        Lease lease(*pool_);
        if (auto r = lease.take(); !r) return fail(r.error());
        PGconn* c = lease.get();
        PgResult res = runAll(c, sql_.multiReplace(to - from).c_str(), params);
        if (ok(res)) {
          std::set<std::string> done;
          for (int i = 0; i < PQntuples(res.get()); ++i)
            done.emplace(PQgetvalue(res.get(), i, 0), PQgetlength(res.get(), i, 0));
          for (std::size_t i = from; i < to; ++i) applied[i] = done.count(list[i].key) > 0;
          break;
        }
        std::string state = sqlState(res);
        if ((state == "40001" || state == "40P01") && attempt < 2) continue;
        return fail(pool_->error(c));
      }
      from = to;
    }
    return applied;
  }

  std::unique_ptr<Iterator> iterate() override { return std::make_unique<PgIterator>(*pool_, sql_); }
  bool shared() const override { return true; }

 private:
  struct Outcome {
    bool done = false, conflict = false, commitSent = false;
    Error err;
    std::string state;  // SQLSTATE of the failure
  };

  Outcome apply(PGconn* c, const Batch& batch) {
    Outcome o;
    auto step = [&](const PgResult& res) {
      if (ok(res)) return true;
      o.err = pool_->error(c);
      o.state = sqlState(res);
      return false;
    };
    if (!step(run(c, "BEGIN"))) return o;
    for (std::size_t i = 0; i < batch.ops.size(); ++i) {
      const Batch::Op& op = batch.ops[i];
      bool good;
      if (op.kind == Batch::Op::Kind::Del) {
        good = step(run(c, sql_.del.c_str(), {op.key}));
      } else if (op.kind == Batch::Op::Kind::Set) {
        // A run of sets of distinct keys goes as one statement (one round
        // trip); a key repeated within a statement would be refused.
        std::vector<std::string_view> params{op.key, op.value};
        std::set<std::string_view> keys{op.key};
        while (i + 1 < batch.ops.size() && keys.size() < kMultiRows && batch.ops[i + 1].kind == Batch::Op::Kind::Set &&
               keys.insert(batch.ops[i + 1].key).second) {
          ++i;
          params.push_back(batch.ops[i].key);
          params.push_back(batch.ops[i].value);
        }
        good = step(runAll(c, sql_.multiSet(keys.size()).c_str(), params));
      } else {
        // A conditional op changes its row only while the condition holds;
        // the row lock it takes keeps it holding until COMMIT.
        PgResult res = op.kind == Batch::Op::Kind::Insert ? run(c, sql_.insert.c_str(), {op.key, op.value})
                       : op.kind == Batch::Op::Kind::Replace
                           ? run(c, sql_.replace.c_str(), {op.key, op.expected, op.value})
                           : run(c, sql_.delIf.c_str(), {op.key, op.expected});
        good = step(res);
        if (good && std::strcmp(PQcmdTuples(res.get()), "1") != 0) {
          o.conflict = true;
          good = false;
        }
      }
      if (!good) {
        if (PQstatus(c) == CONNECTION_OK) (void)run(c, "ROLLBACK");
        return o;
      }
    }
    o.commitSent = true;
    PgResult res = run(c, "COMMIT");
    if (!step(res)) return o;
    o.done = true;
    return o;
  }

  // fn on a pooled connection; once more on a fresh one when the first
  // broke (only for operations that may run twice).
  Result<void> repeatable(const std::function<Result<void>(PGconn*)>& fn) {
    Lease lease(*pool_);
    for (int attempt = 0;; ++attempt) {
      if (auto r = lease.take(); !r) return r;
      Result<void> r = fn(lease.get());
      if (r || !lease.broken() || attempt == 1) return r;
    }
  }

  std::unique_ptr<Pool> pool_;
  Sql sql_;
};

// The sequence, function and trigger that number and announce every
// committed row change of table t on the channel t (one transaction).
std::string announceSql(const std::string& t) {
  return "BEGIN; SET LOCAL client_min_messages = warning; CREATE SEQUENCE IF NOT EXISTS " + t +
         "_changes; CREATE OR REPLACE FUNCTION " + t +
         "_announce() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE key bytea; BEGIN "
         "IF TG_OP = 'DELETE' THEN key := OLD.k; ELSE key := NEW.k; END IF; "
         "IF octet_length(key) > 3900 THEN PERFORM pg_notify('" +
         t + "', nextval('" + t +
         "_changes')::text || ':*'); "
         "ELSE PERFORM pg_notify('" +
         t + "', nextval('" + t +
         "_changes')::text || ':' || encode(key, 'hex')); END IF; "
         "RETURN NULL; END $$; CREATE OR REPLACE TRIGGER " +
         t + "_announce AFTER INSERT OR UPDATE OR DELETE ON " + t + " FOR EACH ROW EXECUTE FUNCTION " + t +
         "_announce(); COMMIT";
}

}  // namespace

std::size_t defaultPoolSize() {
  unsigned io = std::max(1u, std::thread::hardware_concurrency());
  return io + 16;
}

Result<PostgresStore> openPostgres(const std::string& url, const PostgresOptions& opts) {
  if (!validTable(opts.table)) return fail("postgres: not a table name the store accepts");
  const Sql sql(opts.table);
  auto pool = std::make_unique<Pool>(url, opts.poolSize ? opts.poolSize : defaultPoolSize(), opts.acquireTimeout);
  auto c = pool->connect();
  if (!c) return fail(c.error());
  PostgresStore out;
  PgResult have = run(*c, sql.exists.c_str());
  if (!ok(have)) {
    Error e = pool->error(*c);
    PQfinish(*c);
    return fail(e);
  }
  if (PQntuples(have.get()) == 0) {
    // Two instances starting at once may both try; the loser's failure is
    // harmless once the table is there.
    PgResult cr = run(*c, sql.create.c_str());
    if (!ok(cr)) {
      Error e = pool->error(*c);
      PgResult again = run(*c, sql.exists.c_str());
      if (!ok(again) || PQntuples(again.get()) == 0) {
        PQfinish(*c);
        return fail(e);
      }
    } else {
      out.created = true;
    }
  }
  if (opts.announceChanges) {
    // Two instances starting at once may race on replacing the function;
    // the second attempt finds it in place.
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
      made = ok(PgResult(PQexec(*c, announceSql(opts.table).c_str())));
      if (!made && PQtransactionStatus(*c) != PQTRANS_IDLE) PQclear(PQexec(*c, "ROLLBACK"));
    }
    if (!made) {
      Error e = pool->error(*c);
      PQfinish(*c);
      return fail(e);
    }
  }
  pool->adopt(*c);
  out.store = std::make_unique<PgStore>(std::move(pool), opts.table);
  return out;
}

}  // namespace hg::kv
