// Test support (header-only, tests only) for the Node peers in tests/node:
//   NodePeer   starts `node <script> <args...>`, waits for its first output
//              line, reads later lines, and ends the process by its pid.
//   RelayPeer  tests/node/relay.mjs on the loopback port it prints.
//   runNode    runs a script to its end with a given standard input.
// and temporary directories (tempDir, ScopedTempDir), readFile, and a
// self-signed certificate for 127.0.0.1 (makeSelfSignedCert).
// Failures: start() and runNode() report them as false / nullopt; a peer
// that prints nothing is given up on after a bounded wait so a broken peer
// cannot hang a test.
// Thread safety: one peer object per thread.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace hg::testing {

// tests/node of this source tree (HG_NODE_DIR, defined for every test by
// hg_test), or $HG_NODE_DIR when set.
inline std::string nodeDir() {
  if (const char* d = std::getenv("HG_NODE_DIR")) return d;
  return HG_NODE_DIR;
}

// s in single quotes for /bin/sh.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A fresh directory under the system's temporary directory ("" on failure).
inline std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hg-test-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// Runs node in nodeDir(): `node <script> args...` with input on stdin, or,
// with script empty, the ES module `code`, which finds the input's path in
// $HG_IN (and the packages of tests/node). The script's stdout, or
// nullopt when it exits with a non-zero status.
inline std::optional<std::string> runNode(const std::string& script, const std::string& input,
                                          const std::vector<std::string>& args = {}, const std::string& code = "") {
  std::string dir = tempDir();
  if (dir.empty()) return std::nullopt;
  const std::string in = dir + "/in", mod = dir + "/code.mjs";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "cd " + shellQuote(nodeDir()) + " && ";
  if (script.empty()) {
    std::ofstream(mod, std::ios::binary) << code;
    cmd.append("HG_IN=").append(shellQuote(in)).append(" node --input-type=module");
  } else {
    cmd.append("node ").append(shellQuote(script));
  }
  for (const auto& a : args) cmd.append(" ").append(shellQuote(a));
  cmd.append(" < ").append(shellQuote(script.empty() ? mod : in));
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p ? pclose(p) : -1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (status != 0) return std::nullopt;
  return out;
}

class NodePeer {
 public:
  NodePeer() = default;
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() { stop(); }

  // Starts `node <script> <args...>` with a pipe on its standard output and
  // waits up to firstLineWait for its first output line. False when it does
  // not start or prints no line (or an empty one).
  bool start(const std::string& script, const std::vector<std::string>& args = {},
             std::chrono::milliseconds firstLineWait = std::chrono::seconds(20)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv{"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = fds[0];
    buf_.clear();
    line_ = readLine(firstLineWait).value_or("");
    return !line_.empty();
  }

  // The first line the script printed.
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

  // The next line of the script's stdout without its line feed, waiting at
  // most `wait`; nullopt when the script ends or prints no line in time.
  std::optional<std::string> readLine(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Every line available now or within `wait` of the one before.
  std::vector<std::string> drainLines(std::chrono::milliseconds wait) {
    std::vector<std::string> lines;
    while (auto l = readLine(wait)) lines.push_back(*l);
    return lines;
  }

  // Ends the script with signal `sig` and waits for it; safe to call again.
  void stop(int sig = SIGKILL) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
  std::string buf_;
};

// tests/node/relay.mjs with these arguments, listening on the loopback port
// it prints first; ended with SIGTERM.
class RelayPeer {
 public:
  // port() is 0 when the relay did not print a port within 30 s.
  explicit RelayPeer(const std::vector<std::string>& args = {}) {
    if (peer_.start(nodeDir() + "/relay.mjs", args, std::chrono::seconds(30))) port_ = std::atoi(peer_.line().c_str());
  }
  ~RelayPeer() { peer_.stop(SIGTERM); }
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // The relay's later output lines (it prints one per message received).
  std::optional<std::string> readLine(std::chrono::milliseconds wait) { return peer_.readLine(wait); }
  std::vector<std::string> drainLines(std::chrono::milliseconds wait) { return peer_.drainLines(wait); }

 private:
  NodePeer peer_;
  int port_ = 0;
};

// The descriptors this process holds open now (entries of /proc/self/fd,
// the directory's own included: compare counts, not absolute values).
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A loopback TCP listener that accepts connections (the kernel's backlog)
// but never speaks: a peer whose handshake cannot finish. close() leaves a
// port that refuses connections.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return port_ != 0; }
  std::string port() const { return std::to_string(port_); }
  // Takes the connections waiting in the backlog (still never answering them)
  // and counts those whose peer has sent at least n bytes. Each one taken is
  // a descriptor of this process until close().
  std::size_t peersThatSent(std::size_t n) {
    if (fd_ < 0) return 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      accepted_.push_back(c);
    }
    std::size_t k = 0;
    for (int c : accepted_) {
      int avail = 0;
      if (::ioctl(c, FIONREAD, &avail) == 0 && static_cast<std::size_t>(avail) >= n) ++k;
    }
    return k;
  }
  void close() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> accepted_;
};

// tempDir(), removed with its files at the end of the scope.
class ScopedTempDir {
 public:
  ScopedTempDir() : path_(tempDir()) {}
  ~ScopedTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes <dir>/<name>.key and <dir>/<name>.pem: a self-signed certificate for
// 127.0.0.1 and localhost. Returns false when openssl fails.
inline bool makeSelfSignedCert(const std::string& dir, const std::string& name = "cert") {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                    dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace hg::testing
