/*
 * Publishes to a running broker, checks that publishing fails once it is stopped, then starts it
 * again on the same port. That port is read before Stop and passed to Start, which otherwise picks
 * a free one.
 */
#include <gtest/gtest.h>

#include "brokerfix/broker_fixture.h"
#include "common/process.h"

TEST(BrokerFixture, StartsPublishesAndRestarts) {
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start()) << b.error();
  ASSERT_GT(b.port(), 0);
  vor::ProcOptions o;
  o.timeout = std::chrono::seconds(10);
  auto pub = vor::proc_run({"mosquitto_pub", "-h", b.host(), "-p", std::to_string(b.port()), "-t", "t/x", "-m", "hi"}, o);
  EXPECT_TRUE(pub.ok()) << pub.describe() << pub.err;
  int port = b.port();
  b.Stop();
  auto down = vor::proc_run({"mosquitto_pub", "-h", b.host(), "-p", std::to_string(port), "-t", "t/x", "-m", "hi"}, o);
  EXPECT_FALSE(down.ok());
  ASSERT_TRUE(b.Start(port)) << b.error();
  EXPECT_EQ(b.port(), port);
}
