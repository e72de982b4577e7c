#include "platform/exec/await.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace hg::exec {
namespace {

namespace net = boost::asio;

// Work handed to the blocking executor comes back to the coroutine's own
// thread with its value, runs under the given token, and an exception it
// throws reaches the coroutine.
TEST(Await, OffloadResumesOnTheCoroutinesThread) {
  auto token = std::make_shared<CancelToken>();
  auto caller = std::this_thread::get_id();
  auto a = [&]() -> net::awaitable<std::string> {
    std::thread::id ranOn;
    bool sawToken = false;
    std::string v = co_await offload(
        [&] {
          ranOn = std::this_thread::get_id();
          sawToken = currentCancel() == token;
          return std::string("value");
        },
        token);
    EXPECT_NE(ranOn, caller);
    EXPECT_TRUE(sawToken);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    std::string thrown;
    try {
      co_await offload([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    co_return v + " " + thrown;
  };
  EXPECT_EQ(runToEnd(a()), "value boom");
}

}  // namespace
}  // namespace hg::exec
