// Test helpers (header-only, tests only): start a Node peer script that prints
// one JSON line with its ports on standard output, end it by its pid; make a
// unique temporary directory; make a self-signed certificate for 127.0.0.1.
// Thread safety: one peer object per thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace hg::testing {

class NodePeer {
 public:
  NodePeer() = default;
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() { stop(); }

  // Starts `node <script> <args...>` and waits (up to 20 s) for its first
  // output line. False when it does not start or prints nothing.
  bool start(const std::string& script, const std::vector<std::string>& args = {}) {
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
    line_ = readLine(20000);
    return !line_.empty();
  }

  // The first line the script printed.
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  std::string readLine(int timeoutMs) {
    std::string r;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "";
      char c;
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) return "";
      if (c == '\n') return r;
      r += c;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

// A fresh directory under the system's temporary directory.
inline std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hg-test-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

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
