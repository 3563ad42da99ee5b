// A fake of the connector's release service: the "latest release" metadata of the
// GitHub REST API at /repos/cloudflare/cloudflared/releases/latest and the asset
// downloads it names, on a free 127.0.0.1 port.
//
// The release lists a look-alike asset ("<name>.deb") in front of the real one, each with
// its "sha256:<hex>" digest, as the service publishes them. A mode chooses how the
// service misbehaves. Point the panel at it with QUORV_RELEASE_API_BASE=<base_url()>.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/http_server.h"

namespace qv::fake {

enum class ReleaseMode {
  kCorrectDigest,  // the asset and its true digest
  kWrongDigest,    // the digest of some other content
  kNoDigest,       // the asset without a digest field
  kForbidden,      // the metadata lookup answers 403 (as when rate-limited)
  kMissingAsset,   // the release lacks the asset for the platform
  kRedirect,       // the download URL answers 302 to where the bytes are
  kCutShort,       // the download announces the whole length, sends half and closes
  // The release states a size below the download's (whose digest it states truly); the
  // download is sent chunked, its length unknown until it ends.
  kLongerThanStated,
  kHugeMetadata,  // the metadata answer announces and streams 64 MiB
};

class FakeReleaseService {
 public:
  // Serves `asset_body` as the asset `asset_name` of release `tag`.
  FakeReleaseService(std::string asset_name, std::string asset_body, std::string tag = "2024.8.2");
  ~FakeReleaseService();
  FakeReleaseService(const FakeReleaseService&) = delete;
  FakeReleaseService& operator=(const FakeReleaseService&) = delete;

  void SetMode(ReleaseMode mode);
  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // Every request received, oldest first.
  std::vector<HttpExchangeRequest> Requests() const;
  // Requests whose path starts with `prefix`.
  int RequestCount(const std::string& prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fake
