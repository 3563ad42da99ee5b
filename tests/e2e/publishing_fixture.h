// A running panel wired to a fake Cloudflare account with one zone, logged in, with a
// verified credential and the zone bound as a domain.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_cloudflare.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/panel_process.h"

namespace qv::testing {

class PublishingTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "6f1c3d5e7a9b4c2d8e0f1a2b3c4d5e6f";
  static constexpr const char* kToken = "cf-token-abcdef123456";

  void SetUp() override {
    cf_.AddAccount(kAccount, "Main");
    cf_.AddToken(kToken);
    zone_id_ = cf_.AddZone("example.com", kAccount);
    StartPanel();
    auto saved = api_.Put("/api/credential", R"({"api_token": " cf-token-abcdef123456\n"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto bound = api_.Post("/api/domains", R"({"name": "example.com"})");
    ASSERT_EQ(bound.status, 200) << bound.body;
    domain_id_ = bound.Json()["domain"]["id"].get<int64_t>();
    cf_.ClearRequests();
  }

  // Lets a test add to the panel's options (its environment, say) before it starts.
  virtual void AdjustPanel(PanelOptions&) {}

  void StartPanel() {
    PanelOptions options;
    options.env["QUORV_CF_API_BASE"] = cf_.base_url();
    AdjustPanel(options);
    panel_ = std::make_unique<PanelProcess>(options);
    api_ = panel_->client().WithBearer(LoginToken(panel_->client()));
  }

  // A second connection to the panel's database, as another process would have.
  std::unique_ptr<store::Store> OpenStore() {
    auto opened = store::Store::Open(panel_->data_dir());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }

  // POST /api/mappings with a body built from the arguments.
  HttpResponse CreateMapping(const std::string& hostname, const std::string& service,
                             nlohmann::json extra = nlohmann::json::object()) {
    extra["hostname"] = hostname;
    extra["service"] = service;
    if (!extra.contains("domain_id")) extra["domain_id"] = domain_id_;
    return api_.Post("/api/mappings", extra.dump());
  }

  std::string DefaultTunnelID() {
    auto s = OpenStore()->GetSettings();
    return s ? s->default_tunnel_id : "";
  }

  // A tunnel made in the account behind the panel's back (another machine's, say).
  std::string AddTunnel(const std::string& name, const std::string& created_at) {
    fake::FakeTunnel t;
    t.account_id = kAccount;
    t.name = name;
    t.created_at = created_at;
    return cf_.AddTunnel(t);
  }

  // The ingress list the fake holds for the tunnel as [hostname, service] pairs.
  std::vector<std::pair<std::string, std::string>> Ingress(const std::string& tunnel_id) {
    std::vector<std::pair<std::string, std::string>> rules;
    for (const auto& rule : cf_.TunnelIngress(tunnel_id)) {
      rules.emplace_back(rule.value("hostname", ""), rule.value("service", ""));
    }
    return rules;
  }

  fake::FakeCloudflare cf_;
  std::string zone_id_;
  int64_t domain_id_ = 0;
  std::unique_ptr<PanelProcess> panel_;
  HttpClient api_{0};
};

using Rules = std::vector<std::pair<std::string, std::string>>;
inline const std::pair<std::string, std::string> kCatchAll{"", "http_status:404"};

}  // namespace qv::testing
