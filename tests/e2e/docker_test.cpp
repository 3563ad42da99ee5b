// Docker discovery through the real binary: a fake Engine API on a unix socket, the fake
// Cloudflare behind the publishing, and the panel switched on through PUT /api/docker.
#include <gtest/gtest.h>

#include <string>

#include "e2e/publishing_fixture.h"
#include "fakes/fake_docker.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using nlohmann::json;
using Labels = std::map<std::string, std::string>;

constexpr std::chrono::seconds kWait{60};  // a loaded machine, and a retry pause or two

// Adds a fake Docker daemon to the publishing fixture. Discovery is off until a test calls
// SwitchOn, so a test chooses which containers run before the panel first looks. The panel works
// on its own time, so results are polled for with Eventually.
class DockerTest : public PublishingTest {
 protected:
  // Waits until the panel reports its connection, since the answer to the PUT only says that the
  // settings were saved. A failed ASSERT in here leaves this helper, not the test that called it.
  void SwitchOn(const std::string& on_stop = "delete") {
    json body = {{"enabled", true}, {"socket_path", docker_.path()}, {"on_stop", on_stop}};
    auto saved = api_.Put("/api/docker", body.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_TRUE(Eventually([&] { return State() == "connected"; }, kWait)) << Status().dump();
  }

  json Status() { return api_.Get("/api/docker").Json(); }
  std::string State() { return Status()["status"].value("state", ""); }

  // Reads the panel's store directly instead of asking the API. A lookup that fails for whatever
  // reason counts as no mapping.
  std::optional<store::Mapping> Mapping(const std::string& hostname) {
    auto m = OpenStore()->GetMappingByHostname(hostname);
    if (!m) return std::nullopt;
    return *m;
  }

  // True once both ends agree: the store holds an enabled mapping of kind docker with exactly this
  // service, and Cloudflare has the CNAME. The tunnel's ingress is not looked at, so tests that
  // need it check it themselves.
  bool Published(const std::string& hostname, const std::string& service) {
    auto m = Mapping(hostname);
    return m && m->enabled && m->service == service && m->kind == "docker" &&
           cf_.FindRecord(zone_id_, hostname, "CNAME").has_value();
  }

  // The problem reported for the container named `name`, "" when none.
  std::string ProblemOf(const std::string& name) {
    // Kept in a variable because the loop walks a part of it; a temporary could be gone before the
    // first round.
    const json status = Status();
    for (const auto& p : status["status"]["problems"]) {
      if (p["container"] == name) return p["problem"];
    }
    return "";
  }

  TempDir dir_;
  // Has to stay below dir_: members are built in order, and the socket's path comes from the
  // directory. On the way out the daemon goes first.
  fake::FakeDocker docker_{dir_.File("docker.sock")};
};

TEST_F(DockerTest, IsOffByDefaultAndRefusesBadSettings) {
  json shown = Status();
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_EQ(shown["socket_path"], "/var/run/docker.sock");
  EXPECT_EQ(shown["on_stop"], "delete");
  EXPECT_EQ(shown["status"]["state"], "off");
  struct Case {
    const char* body;
    const char* message;
  };
  // One slash and 107 letters make 108 bytes, one more than allowed. A unix socket address on
  // Linux has room for 108 bytes, the ending zero included.
  const std::string too_long = "/" + std::string(107, 'a');
  const Case cases[] = {
      {R"({"socket_path": "docker.sock"})", "Docker 套接字路径须为绝对路径，且不超过 107 个字节"},
      {R"({"on_stop": "keep"})", "容器停止时的处理须为 delete 或 disable"},
      {R"({"enabled": "yes"})", "无效请求"},
  };
  for (const auto& c : cases) {
    auto res = api_.Put("/api/docker", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.Json().value("error", ""), c.message) << c.body;
  }
  auto res = api_.Put("/api/docker", json{{"socket_path", too_long}}.dump());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Status()["enabled"], false);
  // Nothing listens while it is off.
  EXPECT_EQ(docker_.EventRequests(), 0);
}

TEST_F(DockerTest, StartPublishesAndStopDeletes) {
  // The last two numbers are the container's port and the host port it is published on. With 0 for
  // the host port, the expected service is the container's own address with port 80.
  docker_.Start("c0", "early", {{"quorvane.hostname", "early.example.com"}}, 80, 0);
  SwitchOn();
  // Running before the switch: found in the list, reached on its network address.
  EXPECT_TRUE(Eventually([&] { return Published("early.example.com", "http://172.17.0.2:80"); },
                         kWait));

  // The label picks container port 8080, and the service uses the host port 49153 it is published
  // on. The hostname's capitals are gone in the mapping that is looked up.
  docker_.Start("c1", "web", {{"quorvane.hostname", "App.Example.com"}, {"quorvane.port", "8080"}},
                8080, 49153);
  ASSERT_TRUE(Eventually([&] { return Published("app.example.com", "http://127.0.0.1:49153"); },
                         kWait))
      << Status().dump();
  // The record and the mapping come first; the ingress upload is a step of its own.
  const std::string tunnel = DefaultTunnelID();
  const std::pair<std::string, std::string> rule("app.example.com", "http://127.0.0.1:49153");
  EXPECT_TRUE(Eventually([&] {
    // Held in a variable so that the search result and the end belong to the same list; two calls
    // would return two.
    const Rules ingress = Ingress(tunnel);
    return std::ranges::find(ingress, rule) != ingress.end();
  })) << Ingress(tunnel).size();
  // The list marks it.
  json list = api_.Get("/api/mappings").Json();
  bool marked = false;
  for (const auto& m : list) marked |= m["hostname"] == "app.example.com" && m["kind"] == "docker";
  EXPECT_TRUE(marked) << list.dump();
  json status = Status()["status"];
  EXPECT_EQ(status["last_event"]["action"], "start");
  EXPECT_EQ(status["last_event"]["container"], "web");

  docker_.Stop("c1");
  ASSERT_TRUE(Eventually([&] { return !Mapping("app.example.com"); }, kWait));
  EXPECT_TRUE(Eventually([&] { return !cf_.FindRecord(zone_id_, "app.example.com", "CNAME"); }));
  // The ingress upload is a step of its own, not bound to the record's removal.
  const Rules rest = {{"early.example.com", "http://172.17.0.2:80"}, kCatchAll};
  // The whole list is compared, order included: the stopped container's rule must be gone and the
  // other one still stand before the catch-all.
  EXPECT_TRUE(Eventually([&] { return Ingress(tunnel) == rest; })) << Ingress(tunnel).size();
}

TEST_F(DockerTest, StopDisablesWhenChosenAndStartEnablesAgain) {
  SwitchOn("disable");
  // The service label gives the full target, so the container is started without ports.
  const Labels labels = {{"quorvane.hostname", "api.example.com"},
                         {"quorvane.service", "http://127.0.0.1:3000"}};
  docker_.Start("c1", "api", labels);
  ASSERT_TRUE(Eventually([&] { return Published("api.example.com", "http://127.0.0.1:3000"); },
                         kWait));
  docker_.Stop("c1");
  ASSERT_TRUE(Eventually([&] {
    auto m = Mapping("api.example.com");
    return m && !m->enabled && !cf_.FindRecord(zone_id_, "api.example.com", "CNAME");
  }, kWait));
  EXPECT_TRUE(Eventually([&] { return Ingress(DefaultTunnelID()) == Rules{kCatchAll}; }))
      << Ingress(DefaultTunnelID()).size();
  // A new container id with the same labels: the disabled mapping is taken up again by its
  // hostname, not by the container.
  docker_.Start("c2", "api", labels);
  EXPECT_TRUE(Eventually([&] { return Published("api.example.com", "http://127.0.0.1:3000"); },
                         kWait));
}

TEST_F(DockerTest, LeavesHandMadeMappingsAloneAndReportsUnboundHostnames) {
  ASSERT_EQ(CreateMapping("shop.example.com", "http://127.0.0.1:9000").status, 200);
  SwitchOn();
  docker_.Start("c1", "shop", {{"quorvane.hostname", "shop.example.com"}, {"quorvane.port", "80"}},
                80, 8081);
  docker_.Start("c2", "elsewhere", {{"quorvane.hostname", "app.other.org"}}, 80, 8082);
  docker_.Start("c3", "portless", {{"quorvane.hostname", "bare.example.com"}});
  // The portless container was started last, so its problem is taken as the sign that the two
  // before it have been handled. Their problems are then checked without waiting.
  ASSERT_TRUE(Eventually([&] { return !ProblemOf("portless").empty(); }, kWait))
      << Status().dump();
  EXPECT_EQ(ProblemOf("shop"), "主机名 shop.example.com 已有手动创建的映射，未接管");
  EXPECT_EQ(ProblemOf("elsewhere"), "主机名 app.other.org 不属于已绑定的域名，未发布");
  EXPECT_EQ(ProblemOf("portless"),
            "容器没有唯一的端口：请加上标签 quorvane.port 或 quorvane.service");
  EXPECT_FALSE(Mapping("app.other.org"));
  EXPECT_FALSE(Mapping("bare.example.com"));

  docker_.Stop("c1");
  ASSERT_TRUE(Eventually([&] { return ProblemOf("shop").empty(); }, kWait));
  auto shop = Mapping("shop.example.com");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->kind, "mapping");
  EXPECT_EQ(shop->service, "http://127.0.0.1:9000");
  EXPECT_TRUE(shop->enabled);
}

TEST_F(DockerTest, ResumesAfterGarbageAnEndedStreamAndALostSocket) {
  SwitchOn();
  // The count of event requests shows a reconnection. The state alone could still read connected
  // from the old stream, so each wait below asks for the next count too.
  ASSERT_EQ(docker_.EventRequests(), 1);
  docker_.SendRaw("this is not an event\n");
  ASSERT_TRUE(Eventually([&] { return docker_.EventRequests() == 2 && State() == "connected"; },
                         kWait))
      << Status().dump();
  docker_.EndStreams();
  ASSERT_TRUE(Eventually([&] { return docker_.EventRequests() == 3 && State() == "connected"; },
                         kWait));
  docker_.Start("c1", "web", {{"quorvane.hostname", "web.example.com"}}, 80, 8080);
  ASSERT_TRUE(Eventually([&] { return Published("web.example.com", "http://127.0.0.1:8080"); },
                         kWait));

  docker_.Down();
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = Status()["status"];
    return status["state"] == "error";
  }, kWait));
  EXPECT_NE(status["error"].get<std::string>().find("无法连接 Docker"), std::string::npos)
      << status.dump();
  // The panel goes on serving while the daemon is away.
  EXPECT_EQ(api_.Get("/api/mappings").status, 200);
  // What happens meanwhile is caught up with on the way back.
  docker_.Stop("c1");
  // The daemon is down, so neither this start nor the stop before it can arrive as an event. After
  // the return, one mapping must appear and the other must go, which takes a comparison with the
  // list of running containers.
  docker_.Start("c2", "blog", {{"quorvane.hostname", "blog.example.com"}}, 80, 8090);
  docker_.Up();
  ASSERT_TRUE(Eventually([&] { return State() == "connected"; }, kWait)) << Status().dump();
  EXPECT_TRUE(Eventually([&] { return Published("blog.example.com", "http://127.0.0.1:8090"); },
                         kWait));
  EXPECT_TRUE(Eventually([&] { return !Mapping("web.example.com"); }, kWait));
}

TEST_F(DockerTest, SwitchingOffStopsListening) {
  SwitchOn();
  auto saved = api_.Put("/api/docker", R"({"enabled": false})");
  ASSERT_EQ(saved.status, 200);
  // Asks both sides: the panel says off, and the daemon has no stream left open.
  ASSERT_TRUE(Eventually([&] { return State() == "off" && docker_.OpenStreams() == 0; }, kWait));
  docker_.Start("c1", "web", {{"quorvane.hostname", "web.example.com"}}, 80, 8080);
  // Switched on again, the running container is found.
  SwitchOn();
  EXPECT_TRUE(Eventually([&] { return Published("web.example.com", "http://127.0.0.1:8080"); },
                         kWait));
}

}  // namespace
}  // namespace qv::testing
