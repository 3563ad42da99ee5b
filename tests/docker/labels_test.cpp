// How a container's labels, ports and addresses become the hostname and service the
// panel publishes, and how the daemon's answers decode.
#include "docker/labels.h"

#include <gtest/gtest.h>

#include "docker/engine.h"

namespace qv::docker {
namespace {

// One container and the outcome expected for it. An empty service marks a row that must be
// refused, and only then is error compared.
struct LabelCase {
  const char* what;
  std::map<std::string, std::string> labels;
  // The values are the container's port, the host's port or 0 when not published, the host address
  // and the protocol.
  std::vector<PortBinding> ports;
  std::map<std::string, std::string> addresses;
  const char* service;  // expected; empty when refused
  const char* error;    // expected text when refused
};

// A service label is used unchanged. Otherwise the port comes from the port label or from the only
// TCP port, and a published host port is preferred to the container's network address.
TEST(WantedFromTest, ChoosesTheServiceAddress) {
  const std::map<std::string, std::string> bridge = {{"bridge", "172.17.0.5"}};
  const LabelCase cases[] = {
      {"service label as written", {{"quorvane.service", "http://web:3000"}}, {}, {},
       "http://web:3000", ""},
      {"published port on the host",
       {{"quorvane.port", "8080"}}, {{8080, 49153, "0.0.0.0", "tcp"}}, bridge,
       "http://127.0.0.1:49153", ""},
      {"published on one host address", {{"quorvane.port", "80"}},
       {{80, 8081, "192.168.1.10", "tcp"}}, {}, "http://192.168.1.10:8081", ""},
      {"published on IPv6 any", {{"quorvane.port", "80"}}, {{80, 8082, "::", "tcp"}}, {},
       "http://127.0.0.1:8082", ""},
      {"not published: the network address", {{"quorvane.port", "8080"}},
       {{8080, 0, "", "tcp"}}, bridge, "http://172.17.0.5:8080", ""},
      {"the only port without a port label", {}, {{3000, 0, "", "tcp"}}, bridge,
       "http://172.17.0.5:3000", ""},
      {"one port published twice (IPv4 and IPv6)", {},
       {{80, 8080, "0.0.0.0", "tcp"}, {80, 8080, "::", "tcp"}}, {}, "http://127.0.0.1:8080", ""},
      {"udp ports do not count", {}, {{53, 53, "0.0.0.0", "udp"}}, bridge, "",
       "容器没有唯一的端口：请加上标签 quorvane.port 或 quorvane.service"},
      {"two ports and no label", {}, {{80, 0, "", "tcp"}, {443, 0, "", "tcp"}}, bridge, "",
       "容器没有唯一的端口：请加上标签 quorvane.port 或 quorvane.service"},
      {"port label not a number", {{"quorvane.port", "http"}}, {}, bridge, "",
       "标签 quorvane.port 不是有效端口: http"},
      {"port label out of range", {{"quorvane.port", "70000"}}, {}, bridge, "",
       "标签 quorvane.port 不是有效端口: 70000"},
      {"neither published nor addressed", {{"quorvane.port", "8080"}}, {}, {}, "",
       "容器端口 8080 既未发布到本机，也没有网络地址"},
  };
  for (const auto& c : cases) {
    Container container;
    container.labels = c.labels;
    // Set after the row's labels are copied in, since that copy replaces the whole map. The spaces
    // let each accepted row check trimming too.
    container.labels["quorvane.hostname"] = " app.example.com ";
    container.ports = c.ports;
    container.addresses = c.addresses;
    auto wanted = WantedFrom(container);
    if (*c.service) {
      // Must be an ASSERT, because the next lines read a value that a refused result does not
      // hold.
      ASSERT_TRUE(wanted) << c.what << ": " << wanted.error().text();
      EXPECT_EQ(wanted->service, c.service) << c.what;
      EXPECT_EQ(wanted->hostname, "app.example.com") << c.what;
    } else {
      ASSERT_FALSE(wanted) << c.what;
      EXPECT_EQ(wanted.error().text(), c.error) << c.what;
    }
  }
}

TEST(EngineDecodeTest, ReadsTheContainerList) {
  auto list = ParseContainers(R"([{"Id":"abc","Names":["/web"],"Labels":{"quorvane.hostname":"a.example.com"},
    "Ports":[{"PrivatePort":80,"PublicPort":8080,"IP":"0.0.0.0","Type":"tcp"}],
    "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"},"none":{"IPAddress":""}}}}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const Container& c = list->front();
  EXPECT_EQ(c.id, "abc");
  // The daemon's leading slash is removed from the name.
  EXPECT_EQ(c.name, "web");
  EXPECT_EQ(c.labels.at("quorvane.hostname"), "a.example.com");
  ASSERT_EQ(c.ports.size(), 1u);
  EXPECT_EQ(c.ports[0].public_port, 8080);
  // The network with an empty IPAddress is left out, so it cannot be chosen as a service address
  // later.
  EXPECT_EQ(c.addresses, (std::map<std::string, std::string>{{"bridge", "172.17.0.2"}}));
  // The list must be an array of objects, and an entry without an Id fails the whole answer.
  for (const char* bad : {"", "{}", "[1]", "[{\"Names\":[]}]", "not json"}) {
    EXPECT_FALSE(ParseContainers(bad)) << bad;
  }
}

TEST(EngineDecodeTest, ReadsEventsOfNewAndOldDaemons) {
  auto e = ParseEvent(R"({"Type":"container","Action":"die","Actor":{"ID":"abc",
    "Attributes":{"name":"web","quorvane.hostname":"a.example.com"}}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->action, "die");
  EXPECT_EQ(e->id, "abc");
  EXPECT_EQ(e->name, "web");
  EXPECT_EQ(e->attributes.at("quorvane.hostname"), "a.example.com");
  // The older form keeps status and id at the top level instead of using Action and Actor.ID.
  auto old = ParseEvent(R"({"status":"start","id":"def","from":"nginx"})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->action, "start");
  EXPECT_EQ(old->id, "def");
  // An event that names an action but no container is refused as well.
  for (const char* bad : {"garbage", "[]", "{}", R"({"Action":"start"})"}) {
    EXPECT_FALSE(ParseEvent(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::docker
