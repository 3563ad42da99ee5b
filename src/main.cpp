// Quorvane: publishes local services through Cloudflare Tunnel from one small panel.
#include <fmt/core.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

#include "api/server.h"
#include "auth/password.h"
#include "auth/session_manager.h"
#include "config/config.h"
#include "connector/manager.h"
#include "core/data_dir_check.h"
#include "core/log.h"
#include "http/embedded_files.h"
#include "http/static_files.h"
#include "http/tls_context.h"
#include "maintenance/daily_backups.h"
#include "maintenance/portable.h"
#include "maintenance/reset_password.h"
#include "maintenance/restore.h"
#include "maintenance/session_pruning.h"
#include "store/data_dir_lock.h"
#include "store/store.h"
#include "stored_sessions.h"

namespace {

[[noreturn]] void Fatal(std::string_view prefix, const qv::Error& error) {
  qv::Log("{}{}", prefix, error.text());
  std::exit(1);
}

// Every client connection holds a descriptor; the soft limit is often far below what the
// system allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// The mapping list answers a large body per request (hundreds of KiB with thousands of
// mappings). With glibc's defaults each one is fresh memory: mapped and unmapped, or
// trimmed from the heap, so every request faults its pages in again, which cost several
// times the copying itself. Kept in one heap below the trim threshold it is reused as is;
// one arena for all threads keeps the peak to what is live at once.
void TuneMalloc() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// The time that second-factor codes are checked against and traffic figures are kept by.
// Builds with test hooks let QUORV_TEST_CLOCK_FILE name a file of Unix seconds, read at
// every check, so that tests can step the clock; release builds always use the system clock.
std::function<qv::SysSeconds()> TestableClock() {
#ifdef QUORV_TEST_HOOKS
  const char* path = std::getenv("QUORV_TEST_CLOCK_FILE");
  if (path != nullptr && *path != '\0') {
    return [file = std::string(path)] {
      std::ifstream in(file);
      long long seconds = 0;
      if (in >> seconds) return qv::SysSeconds{std::chrono::seconds{seconds}};
      return qv::NowSeconds();
    };
  }
#endif
  return qv::NowSeconds;
}

// Builds with test hooks let the whole-process tests make the service checks and the
// retries of alert deliveries come sooner: QUORV_TEST_HEALTH_INTERVAL_MS (milliseconds
// between rounds of checks) and QUORV_TEST_ALERT_BACKOFF_MS (the waits between attempts,
// comma-separated milliseconds).
void SpeedUpForTests([[maybe_unused]] qv::api::ServerOptions& options) {
#ifdef QUORV_TEST_HOOKS
  if (const char* interval = std::getenv("QUORV_TEST_HEALTH_INTERVAL_MS"); interval != nullptr) {
    if (long ms = std::atol(interval); ms > 0) {
      options.health_interval = std::chrono::milliseconds(ms);
    }
  }
  if (const char* waits = std::getenv("QUORV_TEST_ALERT_BACKOFF_MS"); waits != nullptr) {
    std::vector<std::chrono::milliseconds> backoff;
    std::istringstream in(waits);
    for (std::string item; std::getline(in, item, ',');) {
      backoff.emplace_back(std::atol(item.c_str()));
    }
    options.alert_backoff = std::move(backoff);
  }
#endif
}

// Opens the store, seeds the account and serves until a signal stops the server: 0; or
// until the listener fails: 1. Everything it opened is closed when it returns.
int Run(const qv::config::Config& cfg) {
  using namespace qv;
  // Before anything else: a panel that cannot serve the HTTPS it was asked for must not
  // start its connector or touch the store.
  std::shared_ptr<http::TlsContext> tls;
  if (!cfg.tls_cert.empty()) {
    auto loaded = http::LoadTlsContext(cfg.tls_cert, cfg.tls_key);
    if (!loaded) Fatal("tls: ", loaded.error());
    tls = std::move(*loaded);
  }
  if (auto checked = CheckDataDir(cfg.data_dir); !checked) Fatal("data dir: ", checked.error());
  auto opened = store::Store::Open(cfg.data_dir);
  if (!opened) Fatal("open store: ", opened.error());
  store::Store& st = **opened;
  // Held until the process ends: a restore or a second panel on this directory refuses.
  auto dir_lock = store::DataDirLock::Acquire(cfg.data_dir);
  if (!dir_lock) Fatal("lock data directory: ", dir_lock.error());
  if (!*dir_lock) {
    Fatal("lock data directory: ",
          Error(fmt::format("another panel is running on {}; stop it first", cfg.data_dir)));
  }

  auto settings = st.GetSettings();
  if (!settings) Fatal("settings: ", settings.error());
  if (settings->session_secret.empty()) {
    auto secret = auth::RandomSecret();
    if (!secret) Fatal("secret: ", secret.error());
    auto saved = st.UpdateSettings([&](store::Settings& s) {
      if (s.session_secret.empty()) s.session_secret = *secret;
      return Status{};
    });
    if (!saved) Fatal("save settings: ", saved.error());
    settings = saved;
  }

  // The account is seeded only into an empty users table, and never with a built-in
  // password: without one the operator must say which to use.
  if (!cfg.admin_password.empty()) {
    auto hash = auth::HashPassword(cfg.admin_password);
    if (!hash) Fatal("hash: ", hash.error());
    if (auto ensured = st.EnsureAdmin("admin", *hash); !ensured)
      Fatal("ensure admin: ", ensured.error());
  } else if (auto empty = st.HasNoUsers(); !empty) {
    Fatal("ensure admin: ", empty.error());
  } else if (*empty) {
    Fatal("ensure admin: ",
          Error("no account exists yet; set the initial administrator password with "
                "-admin-password or QUORV_ADMIN_PASSWORD"));
  }

  const http::FileTree web_fs(EmbeddedWebFiles());
  if (web_fs.FindFile("index.html") == nullptr) Fatal("web fs: ", Error("index.html missing"));

  StoredSessions backend(st);
  auth::Manager sessions(settings->session_secret, &backend);
  maintenance::SessionPruning pruning(st);
  pruning.Start();

  connector::Manager connector(cfg.data_dir);
  api::ServerOptions options;
  options.listen = cfg.listen;
  options.data_dir = cfg.data_dir;
  options.totp_clock = TestableClock();
  options.clock = TestableClock();
  options.tls = tls;
  SpeedUpForTests(options);
  api::Server server(st, sessions, connector, web_fs, std::move(options));
  server.StartTunnelAutostart();
  server.StartServiceHealth();
  server.StartDockerDiscovery();
  maintenance::DailyBackups backups(st, cfg.data_dir);
  backups.Start();

  Log("Quorvane — 云端隧道一站式面板");
  Log("account \"admin\": log in and change the password at once");
  auto served = server.ListenAndServe();
  server.StopDockerDiscovery();
  server.StopServiceHealth();
  if (!served) {
    Log("{}", served.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  TuneMalloc();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = config::Parse(
      args, [](const char* name) { return std::getenv(name); }, std::cerr);
  if (auto* exit = std::get_if<config::Exit>(&parsed)) return exit->status;
  const config::Config cfg = std::get<config::Config>(parsed);
  config::WipeAdminPassword(argc, argv);
  // Maintenance runs do one job on the data directory and end.
  if (cfg.reset_password) return maintenance::ResetPassword(cfg, std::cout);
  if (!cfg.restore_file.empty()) return maintenance::Restore(cfg, std::cout);
  if (!cfg.export_file.empty()) return maintenance::ExportConfiguration(cfg, std::cout);
  if (!cfg.import_file.empty()) return maintenance::ImportConfiguration(cfg, std::cout);
  RaiseDescriptorLimit();

  if (int status = Run(cfg); status != 0) return status;
  qv::Log("shutdown: requests answered, store closed");
  return 0;
}
