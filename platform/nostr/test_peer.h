// Test support: Node peers from tests/node. runNode() runs a script to its
// end with a given standard input and returns its standard output;
// NodeProcess starts a long-running script (the loopback relay), reads the
// port it prints on its first line, lets tests read later lines, and ends
// the process by its pid when destroyed.
// Thread safety: one object per test; not for production code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace hg::nostr::testing {

// tests/node of this source tree (this header lives in platform/nostr).
inline std::string nodeDir() {
  if (const char* d = std::getenv("HG_NODE_DIR")) return d;
  std::string here = __FILE__;
  auto pos = here.rfind("/platform/nostr/");
  return (pos == std::string::npos ? std::string(".") : here.substr(0, pos)) + "/tests/node";
}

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

// Runs `node script args...` with input on stdin; the script's stdout, or
// nullopt when it exits with a non-zero status.
inline std::optional<std::string> runNode(const std::string& script, const std::string& input,
                                          const std::vector<std::string>& args = {}) {
  char tmpl[] = "/tmp/hg-node-in-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fd);
  std::string cmd = "node " + shellQuote(nodeDir() + "/" + script);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " < " + shellQuote(tmpl);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p ? pclose(p) : -1;
  unlink(tmpl);
  if (status != 0) return std::nullopt;
  return out;
}

class NodeProcess {
 public:
  // Starts the script; port() is 0 when it did not print a port in time.
  NodeProcess(const std::string& script, const std::vector<std::string>& args = {}) {
    // Everything the child needs is built before fork: it only execs.
    std::string path = nodeDir() + "/" + script;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>("node"), path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execvp("node", argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    if (auto line = readLine(std::chrono::seconds(30))) port_ = std::atoi(line->c_str());
  }
  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // The next line of the script's stdout, waiting at most `wait`.
  std::optional<std::string> readLine(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Every line available now or within `wait`.
  std::vector<std::string> drainLines(std::chrono::milliseconds wait) {
    std::vector<std::string> lines;
    while (auto l = readLine(wait)) lines.push_back(*l);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
};

// A fresh directory under /tmp, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hg-nostr-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)std::system(("rm -rf " + shellQuote(path_)).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace hg::nostr::testing
