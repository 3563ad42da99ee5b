/*
 * Answers the release lookup and the asset downloads over a local HTTP server, bending the answers
 * to the chosen mode. Serve records a request and copies the mode under the lock, then picks a
 * reply by path; Metadata builds the release JSON with download URLs that lead back into Serve.
 * The name, body and tag are set before the server exists and stay unchanged, so handlers read
 * them without the lock.
 */
#include "fakes/fake_release.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/sha256.h"

namespace qv::fake {

namespace {

constexpr char kLatestPath[] = "/repos/cloudflare/cloudflared/releases/latest";
constexpr char kDownloadPrefix[] = "/cloudflare/cloudflared/releases/download/";
constexpr char kObjectPrefix[] = "/objects/";

}  // namespace

struct FakeReleaseService::Impl {
  std::string asset_name;
  std::string asset_body;
  std::string tag;
  mutable std::mutex mu;  // guards mode and requests
  ReleaseMode mode = ReleaseMode::kCorrectDigest;
  std::vector<HttpExchangeRequest> requests;
  std::unique_ptr<HttpServer> server;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  HttpExchangeResponse Metadata(ReleaseMode m) const {
    if (m == ReleaseMode::kForbidden) {
      return {
          403, "application/json",
          R"({"message":"API rate limit exceeded","documentation_url":"https://docs.github.com/rest"})"};
    }
    const std::string download = Base() + kDownloadPrefix + tag + "/";
    // The digest must match the text Serve sends for the ".deb" path, so a client that picks this
    // asset by mistake passes its digest check and ends up with the wrong content.
    nlohmann::json decoy = {{"name", asset_name + ".deb"},
                            {"browser_download_url", download + asset_name + ".deb"},
                            {"content_type", "application/octet-stream"},
                            {"digest", "sha256:" + Sha256Hex("not the executable")}};
    nlohmann::json asset = {
        {"name", asset_name},
        {"browser_download_url", download + asset_name},
        {"content_type", "application/octet-stream"},
        {"size", m == ReleaseMode::kLongerThanStated ? asset_body.size() / 2 : asset_body.size()},
        {"state", "uploaded"}};
    if (m == ReleaseMode::kWrongDigest) asset["digest"] = "sha256:" + Sha256Hex(asset_body + "x");
    if (m != ReleaseMode::kWrongDigest && m != ReleaseMode::kNoDigest) {
      asset["digest"] = "sha256:" + Sha256Hex(asset_body);
    }
    // json::array makes the one-element list explicit; the decoy stays first and is the sole entry
    // under kMissingAsset.
    nlohmann::json assets = nlohmann::json::array({decoy});
    if (m != ReleaseMode::kMissingAsset) assets.push_back(asset);
    nlohmann::json release = {{"tag_name", tag},
                              {"name", tag},
                              {"draft", false},
                              {"prerelease", false},
                              {"assets", assets},
                              {"body", "release notes"},
                              {"html_url", Base() + "/cloudflare/cloudflared/releases/tag/" + tag}};
    return {200, "application/json; charset=utf-8", release.dump()};
  }

  HttpExchangeResponse Serve(const HttpExchangeRequest& req) {
    ReleaseMode m;
    {
      // Recording comes before the method check, so refused requests are counted too. The copied
      // mode keeps one reply consistent if SetMode runs meanwhile, and the lock is not held while
      // the reply is built.
      std::lock_guard lock(mu);
      requests.push_back(req);
      m = mode;
    }
    // Without a '?', find returns npos and substr keeps the whole target. The const reference
    // extends the temporary's life to the end of the function.
    const std::string& path = req.target.substr(0, req.target.find('?'));
    if (req.method != "GET") return {405, "application/json", R"({"message":"Not Found"})"};
    if (path == kLatestPath && m == ReleaseMode::kHugeMetadata) {
      HttpExchangeResponse huge{200, "application/json; charset=utf-8", "{\"tag_name\":"};
      // 64 << 20 is 67,108,864 bytes, requested as filler instead of being built as a string here.
      huge.filler_bytes = std::uint64_t{64} << 20;
      return huge;
    }
    if (path == kLatestPath) return Metadata(m);
    const std::string asset_path = kDownloadPrefix + tag + "/" + asset_name;
    if (path == asset_path && m == ReleaseMode::kRedirect) {
      HttpExchangeResponse moved{302, "text/html", "<html>redirect</html>"};
      moved.headers.push_back({"Location", Base() + kObjectPrefix + asset_name});
      return moved;
    }
    // The redirect target is served in every mode, so a client following the 302 gets the bytes
    // without a mode change.
    if (path == asset_path || path == kObjectPrefix + asset_name) {
      HttpExchangeResponse bytes{200, "application/octet-stream", asset_body};
      if (m == ReleaseMode::kCutShort) bytes.cut_body_at = asset_body.size() / 2;
      bytes.chunked = m == ReleaseMode::kLongerThanStated;
      return bytes;
    }
    if (path == kDownloadPrefix + tag + "/" + asset_name + ".deb") {
      return {200, "application/octet-stream", "not the executable"};
    }
    return {404, "text/plain", "Not Found"};
  }
};

FakeReleaseService::FakeReleaseService(std::string asset_name, std::string asset_body,
                                       std::string tag)
    : impl_(std::make_unique<Impl>()) {
  impl_->asset_name = std::move(asset_name);
  impl_->asset_body = std::move(asset_body);
  impl_->tag = std::move(tag);
  impl_->server = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpExchangeRequest& req) { return impl->Serve(req); });
}

// The handler holds a raw pointer to Impl, so the server goes first, while the mutex and strings
// it uses still exist.
FakeReleaseService::~FakeReleaseService() { impl_->server.reset(); }

void FakeReleaseService::SetMode(ReleaseMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

std::string FakeReleaseService::base_url() const { return impl_->Base(); }

std::vector<HttpExchangeRequest> FakeReleaseService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeReleaseService::RequestCount(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // The raw target is compared, query string included.
  for (const auto& r : impl_->requests) n += r.target.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace qv::fake
