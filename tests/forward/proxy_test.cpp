// The proxy of the environment, as the session's client chooses it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "forward/forward_fixture.h"
#include "support/own_loop.h"

TEST(forwardProxy, HttpProxyCarriesOtherHostsButNeverLoopback) {
  peers::localApp proxy;  // answers every absolute-form request with 200 "ok"
  peers::localApp direct;
  scopedEnv http("HTTP_PROXY", proxy.url());
  scopedEnv lower("http_proxy", proxy.url());
  scopedEnv none("NO_PROXY", "");
  scopedEnv noneLower("no_proxy", "");
  tunnelStats stats;
  auto writer = std::make_shared<recordingWriter>(stats);
  auto client = testing_support::sessionClientOnOwnLoop();  // reads the environment now

  protocol::Request r;
  r.ID = "p";
  r.Path = "/x?q=1";
  r.Host = "k.pelorin.dev";
  stats.open = 2;
  // Through the proxy no name is looked up here: the proxy gets the whole URL.
  handle(writer, client, *net::parseURL("http://app.pelorin.test:8080"), stats, r);
  handle(writer, client, *net::parseURL(direct.url()), stats, r);

  auto written = writer->awaitCount(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].resp.StatusCode, 200) << written[0].resp.Error;
  EXPECT_EQ(written[1].resp.StatusCode, 200) << written[1].resp.Error;
  auto viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].requestLine, "GET http://app.pelorin.test:8080/x?q=1 HTTP/1.1");
  EXPECT_EQ(viaProxy[0].header("Host"), "app.pelorin.test:8080");
  EXPECT_EQ(viaProxy[0].header("X-Forwarded-Host"), "k.pelorin.dev");
  auto seen = direct.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "GET /x?q=1 HTTP/1.1");
}
