// ClientAccess: the viewer listener opens only on an address that resolved.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/access/ClientAccess.h"
#include "server/access/CommThread.h"
#include "tests/server/EventTestSupport.h"

namespace {

class ClientAccessTest : public EventTest {
 protected:
  void TearDown() override {
    ClientAccess::stop();
    EventTest::TearDown();
  }
  bool traced(const std::string& text) {
    std::vector<std::string> lines = traces_.traceLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return traceText(line) == text; });
  }

  TempTraceDir traces_;
};

}  // namespace

TEST_F(ClientAccessTest, AnAddressThatDidNotResolveOpensNoListener) {
  // An empty address and a name that does not resolve would both read as 0.0.0.0.
  for (const char* host : {"", "no..such-host"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(ClientAccess::start(InetAddr(host, 0), InetAddr(host, 0)));
    EXPECT_EQ(CommThread::instance()->getListeningPort(), 0);
    EXPECT_TRUE(
        traced("ClientAccess::start() - The communication interface address does not "
               "resolve: no client listener is opened"));
    ClientAccess::stop();
  }
}

TEST_F(ClientAccessTest, AResolvedAddressOpensTheListener) {
  EXPECT_TRUE(ClientAccess::start(InetAddr("127.0.0.1", 0), InetAddr("127.0.0.1", 0)));
  EXPECT_NE(CommThread::instance()->getListeningPort(), 0);
}
