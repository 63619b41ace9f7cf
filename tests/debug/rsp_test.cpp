// The remote protocol's connection as either side sees it: whatever way the bytes arrive (many
// packets in one read, one packet over several, the interrupt byte between them), every packet
// comes out once, whole and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "debug/rsp.h"

namespace sim::debug {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> writes;  // each sent with one send() by the peer
  std::vector<std::string> packets;  // what receive() gives, in order
  bool interrupted;
};

TEST(RspConnection, EveryPacketComesOutOnceWholeAndInOrder) {
  const std::string console = frame_packet("O" + to_hex("virtual time 1 ms\n")), ok = frame_packet("OK");
  const std::string stop = frame_packet("T02thread:01;"), memory = frame_packet("m20000000,4");
  const Case cases[] = {
      {"a monitor command's output and its OK in one read", {console + ok}, {"O" + to_hex("virtual time 1 ms\n"), "OK"}, false},
      {"three packets and acknowledgements in one read", {"+" + stop + "+" + memory + ok}, {"T02thread:01;", "m20000000,4", "OK"}, false},
      {"a packet split over reads", {memory.substr(0, 3), memory.substr(3, 8), memory.substr(11)}, {"m20000000,4"}, false},
      {"Ctrl-C between two packets", {ok + "\x03" + memory}, {"OK", "m20000000,4"}, true},
      {"an escaped '#' in the payload", {frame_packet("X#}$*")}, {"X#}$*"}, false},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RspConnection connection(fds[0]);
    connection.set_no_ack(true);  // nothing written back into the peer's socket
    for (const std::string& w : c.writes) ASSERT_EQ(::send(fds[1], w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
    ::shutdown(fds[1], SHUT_WR);  // a packet lost shows as the end of the connection, not a hang
    for (const std::string& expected : c.packets) EXPECT_EQ(connection.receive().value_or("(closed)"), expected) << c.what;
    EXPECT_EQ(connection.interrupted(), c.interrupted) << c.what;
    EXPECT_FALSE(connection.receive().has_value()) << c.what << ": a packet more than was sent";
    ::close(fds[1]);
  }
}

TEST(RspConnection, ABadChecksumIsRefusedAndTheNextPacketStillArrives) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  RspConnection connection(fds[0]);
  const std::string bad = "$g#00", good = frame_packet("g");
  ASSERT_GT(::send(fds[1], (bad + good).data(), bad.size() + good.size(), 0), 0);
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(connection.receive().value_or("(closed)"), "g");
  char answer[4] = {};
  ASSERT_EQ(::recv(fds[1], answer, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(answer, 2), "-+");  // asked again for the bad one, the good one acknowledged
  ::close(fds[1]);
}

}  // namespace
}  // namespace sim::debug
