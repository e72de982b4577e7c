// Timed client of the flood benchmark (bench/flood.mjs): one request at a
// time, paced, for a while, and the time of each answer, taken with a
// client whose own delay is a few microseconds, so the figures are the
// server's. Each round: the static style sheet and a first-stage pay
// request on one keep-alive connection, then the first stage on a new
// connection (connect included).
//   hg_probe PORT MILLISECONDS [PAUSE_MS]
// Prints one JSON line: {"css":[ms...],"first":[...],"fresh":[...],
// "connect":[...],"bad":N}; "connect" is the part of each "fresh" time
// spent in connect(2).
// (a failed request counts as bad, with its time so far). Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeoutMs = 20000;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kTimeoutMs) == 1;
}

// Sends the request and reads one whole answer (its Content-Length body);
// whether the status was 200.
bool exchange(int fd, std::string_view request) {
  for (std::size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (headEnd != std::string::npos && in.size() >= need) break;
    if (!waitReadable(fd)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::size_t length = 0;
      for (std::size_t at = in.find("\r\n") + 2; at < headEnd;) {
        std::size_t end = in.find("\r\n", at);
        std::string_view line(in.data() + at, end - at);
        constexpr std::string_view key = "content-length:";
        if (line.size() > key.size()) {
          bool match = true;
          for (std::size_t i = 0; i < key.size() && match; ++i)
            match = (line[i] | 0x20) == key[i] || line[i] == key[i];
          if (match) length = std::strtoul(std::string(line.substr(key.size())).c_str(), nullptr, 10);
        }
        at = end + 2;
      }
      need = headEnd + 4 + length;
    }
  }
  return in.compare(0, 12, "HTTP/1.1 200") == 0;
}

void printList(const char* name, const std::vector<double>& xs) {
  std::printf("\"%s\":[", name);
  for (std::size_t i = 0; i < xs.size(); ++i) std::printf("%s%.4f", i ? "," : "", xs[i]);
  std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT MILLISECONDS [PAUSE_MS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto length = std::chrono::milliseconds(std::atol(argv[2]));
  const auto pause = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 3);
  const std::string css = "GET /static/style.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string first = "GET /.well-known/lnurlp/alice HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string fresh = "GET /.well-known/lnurlp/alice HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::vector<double> cssMs, firstMs, freshMs, connectMs;
  int bad = 0;
  int kept = connectTo(port);
  if (kept >= 0 && !exchange(kept, css)) {  // untimed: opens the kept connection
    ::close(kept);
    kept = -1;
  }
  auto timed = [&](std::vector<double>& out, auto&& fn) {
    auto t0 = Clock::now();
    bool ok = fn();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++bad;
    return ok;
  };
  auto onKept = [&](const std::string& req) {
    return [&] {
      if (kept < 0) kept = connectTo(port);
      if (kept >= 0 && exchange(kept, req)) return true;
      if (kept >= 0) ::close(kept);
      kept = -1;
      return false;
    };
  };
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    timed(cssMs, onKept(css));
    timed(firstMs, onKept(first));
    timed(freshMs, [&] {
      auto c0 = Clock::now();
      int fd = connectTo(port);
      connectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
      if (fd < 0) return false;
      bool ok = exchange(fd, fresh);
      ::close(fd);
      return ok;
    });
    std::this_thread::sleep_for(pause);
  }
  if (kept >= 0) ::close(kept);
  std::printf("{");
  printList("css", cssMs);
  std::printf(",");
  printList("first", firstMs);
  std::printf(",");
  printList("fresh", freshMs);
  std::printf(",");
  printList("connect", connectMs);
  std::printf(",\"bad\":%d}\n", bad);
  return 0;
}
