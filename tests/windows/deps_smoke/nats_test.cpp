/*
 * Sends one message through a NATS server and back over a single connection, which both subscribes
 * and publishes.
 */
#include <nats/nats.h>

#include <string>

#include <gtest/gtest.h>

#include "smoke_env.h"

namespace {

using zentiq::smoke::Env;

TEST(Nats, VersionAndLoopbackRoundTrip) {
  EXPECT_STREQ(nats_GetVersion(), "3.10.1");
  const std::string url = Env("ZENTIQ_SMOKE_NATS_URL");
  ASSERT_FALSE(url.empty()) << "run through tests/windows/deps_smoke/run";

  natsConnection* conn = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK) << nats_GetLastError(nullptr);
  natsSubscription* sub = nullptr;
  // Subscribing comes first because core NATS does not keep messages for later subscribers.
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, conn, "zentiq.smoke"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(conn, "zentiq.smoke", "hello"), NATS_OK);
  // Waits up to five seconds for the server to confirm that it has processed the buffered
  // commands.
  ASSERT_EQ(natsConnection_FlushTimeout(conn, 5000), NATS_OK);
  natsMsg* msg = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 5000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), "hello");
  natsMsg_Destroy(msg);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn);
  nats_Close();
}

}  // namespace
