// Dial against a peer that never answers the connect, made on loopback: a listener whose
// accept queue is full has the system drop every further SYN, so only Dial's own time limit
// can end such a connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "net/conn.h"

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(Dial, ConnectThatGetsNoAnswerEndsAtItsTimeLimit) {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeLn{ln};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln, 0), 0);  // room for one connection nobody accepts
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Connects fill the queue; from then on each is left without an answer.
  std::vector<std::unique_ptr<Conn>> queued;
  bool full = false;
  for (int i = 0; i < 8 && !full; i++) {
    auto c = Dial(addr, 300ms);
    if (c) {
      queued.push_back(std::move(*c));
    } else {
      ASSERT_TRUE(c.error().Is(ErrTimeout)) << c.error().message();
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the listener's queue never filled";

  for (auto limit : {200ms, 700ms}) {
    const auto t0 = Clock::now();
    auto c = Dial(addr, limit);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrTimeout)) << c.error().message();
    EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": i/o timeout");
    EXPECT_GE(took, limit - 10ms);
    EXPECT_LT(took, limit + 500ms);
  }
}

}  // namespace
}  // namespace net
