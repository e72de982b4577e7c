// Test support (header-only, tests only): a real PostgreSQL server of its
// own for one test binary, in a temporary data directory, on a free
// loopback port, with password login. Run as the "postgres" user when the
// tests run as root (the server refuses root).
//   start()           initdb + start; false with a reason when that fails
//   stop() / restart  pg_ctl stop (fast) / start again on the same port
//   url(db)           postgresql:// URL with user and password
//   createDatabase()  a fresh, empty database; its name
//   binaryPgServer()  one server shared by every test of a binary
// The destructor stops the server and removes the directory.
// Binaries: $HG_PG_BIN, else /usr/lib/postgresql/<newest>/bin.
// Thread safety: one object, one thread.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/node_peer.h"

namespace hg::testing {

class PgServer {
 public:
  // A password with characters that need escaping in a URL.
  static constexpr const char* kPassword = "pw:with@odd/chars%";
  static constexpr const char* kPasswordInURL = "pw%3Awith%40odd%2Fchars%25";

  PgServer() = default;
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  static std::string binDir() {
    if (const char* d = std::getenv("HG_PG_BIN")) return d;
    std::string best;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      std::string b = e.path().string() + "/bin";
      if (std::filesystem::exists(b + "/postgres") && b > best) best = b;
    }
    return best;
  }

  bool start(std::string* why) {
    bin_ = binDir();
    if (bin_.empty()) return failWith(why, "no PostgreSQL server binaries under /usr/lib/postgresql");
    std::string tmpl = (std::filesystem::temp_directory_path() / "hg-pg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return failWith(why, "mkdtemp failed");
    dir_ = tmpl;
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      if (!pw) return failWith(why, "running as root and there is no postgres user");
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return failWith(why, "chown of the data directory failed");
      asUser_ = "runuser -u postgres -- ";
    }
    {
      std::ofstream(dir_ + "/pw") << kPassword << "\n";
      if (geteuid() == 0) {
        passwd* pw = getpwnam("postgres");
        (void)chown((dir_ + "/pw").c_str(), pw->pw_uid, pw->pw_gid);
      }
    }
    std::string init = asUser_ + shellQuote(bin_ + "/initdb") + " -D " + shellQuote(dir_ + "/data") +
                       " -U postgres -A scram-sha-256 --pwfile=" + shellQuote(dir_ + "/pw") +
                       " -E UTF8 --no-sync > " + shellQuote(dir_ + "/initdb.log") + " 2>&1";
    if (std::system(init.c_str()) != 0) return failWith(why, "initdb failed: " + readFile(dir_ + "/initdb.log"));
    // The free port may be taken by someone else before the server binds
    // it: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      if (startServer()) return true;
    }
    return failWith(why, "pg_ctl start failed: " + readFile(dir_ + "/server.log"));
  }

  bool stop() {
    if (!running_) return true;
    std::string cmd = asUser_ + shellQuote(bin_ + "/pg_ctl") + " -D " + shellQuote(dir_ + "/data") +
                      " -m fast -w stop > /dev/null 2>&1";
    running_ = std::system(cmd.c_str()) != 0;
    return !running_;
  }
  bool restart() { return startServer(); }

  int port() const { return port_; }
  std::string url(const std::string& db = "postgres") const {
    return "postgresql://postgres:" + std::string(kPasswordInURL) + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

  // A fresh database; empty text on failure.
  std::string createDatabase() {
    std::string name = "t" + std::to_string(++made_);
    PGconn* c = PQconnectdb(url().c_str());
    bool good = PQstatus(c) == CONNECTION_OK;
    if (good) {
      PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
      good = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    PQfinish(c);
    return good ? name : std::string();
  }

 private:
  static bool failWith(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
  }
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }
  bool startServer() {
    std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300";
    std::string cmd = asUser_ + shellQuote(bin_ + "/pg_ctl") + " -D " + shellQuote(dir_ + "/data") + " -o " +
                      shellQuote(opts) + " -l " + shellQuote(dir_ + "/server.log") + " -w -t 60 start > /dev/null 2>&1";
    running_ = std::system(cmd.c_str()) == 0;
    return running_;
  }

  std::string bin_, dir_, asUser_;
  int port_ = 0;
  int made_ = 0;
  bool running_ = false;
};

// One server for the whole test binary, started by the first call and
// stopped when the binary ends. When it does not start, the reason goes to
// stderr and its databases cannot be made (createDatabase() gives "").
inline PgServer& binaryPgServer() {
  static PgServer srv;
  static const bool started = [] {
    std::string why;
    const bool ok = srv.start(&why);
    if (!ok) std::fprintf(stderr, "PostgreSQL did not start: %s\n", why.c_str());
    return ok;
  }();
  (void)started;
  return srv;
}

}  // namespace hg::testing
