// The program's start: word-list checks, options, run settings, and the hand-over to one face.
#include "cmd/orv42/entry.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orv42/frontend_files.h"
#include "cmd/orv42/options.h"
#include "cmd/orv42/startup.h"
#include "internal/orv42/audit/audit.h"
#include "internal/orv42/cli/dispatch.h"
#include "internal/orv42/cli/interrupt.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/store/cluster.h"
#include "internal/orv42/store/redis.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/terminal/banner.h"
#include "internal/orv42/terminal/terminal.h"
#include "internal/orv42/web/frame/shared_stores.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/redact.h"
#include "internal/orv42/web/transport/tls.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::entry {

namespace {

using support::LogFatal;
using support::LogLine;

// Said once when --passphrase is given: its value is never used.
constexpr std::string_view kPassphraseOptionUnused =
    "⚠️  --passphrase is not used: the passphrase is asked at the prompt.";

// The command line reads the secret from a terminal only; a script gets this line instead of a
// prompt nobody answers.
constexpr std::string_view kNeedsTerminal =
    "❌ Standard input is not a terminal: the commands read the master secret from a terminal only. Scripts use "
    "the web service's HTTP API (see Scripting in the README).";

// Said when the token database goes to a file that others may read: it holds private keys.
constexpr std::string_view kExportReadableByOthers =
    "⚠️  Standard output is a file that group or others may read, and the token database holds the servers' "
    "private keys: create the file with mode 0600, e.g. (umask 077; orv42 --export-tokens > tokens-backup.json)";

[[noreturn]] void optionError(const OptionSet& set, const std::string& message) {
  support::WriteAll(STDERR_FILENO, message + "\n" + set.Defaults());
  std::exit(2);
}

void keepSecretsOutOfDumps() {
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The shared store the option or the environment names; empty when neither does.
std::string storeURL(const Options& o) {
  if (!o.store.empty()) return o.store;
  const char* env = std::getenv("ORV42_STORE");
  return env == nullptr ? std::string() : std::string(env);
}

// The shared store's address, or the program ends with the reason (2: a malformed address).
store::RedisAddress storeAddress(const std::string& url) {
  support::Result<store::RedisAddress> address = store::ParseStoreURL(url);
  if (!address) {
    support::WriteAll(STDERR_FILENO, "❌ Invalid store address: " + address.error().message() + "\n");
    std::exit(2);
  }
  // The sentinels may want a password of their own, kept out of the URL.
  if (const char* password = std::getenv("ORV42_STORE_SENTINEL_PASSWORD"); password != nullptr) {
    address->sentinelPassword = password;
  }
  return *address;
}

// Connects to the shared store, or the program ends: a replica that cannot reach it must not serve.
[[noreturn]] void storeUnreachable(const store::RedisPool& pool, const support::Error& error) {
  support::WriteAll(STDERR_FILENO,
                    "❌ Cannot reach the store at " + pool.address().Describe() + ": " + error.message() + "\n");
  std::exit(1);
}

void reachStore(store::RedisPool& pool) {
  if (support::Status reached = pool.Connect(); !reached) storeUnreachable(pool, reached.error());
}

// Prints the token database as the token file holds it: from the shared store, or from the file.
[[noreturn]] void exportTokens(const std::string& url) {
  support::Result<std::string> db;
  if (!url.empty()) {
    store::RedisPool pool(storeAddress(url));
    reachStore(pool);
    db = web::ExportTokenDatabase(&pool);
  } else {
    db = web::ExportTokenDatabase(nullptr);
  }
  if (!db) {
    support::WriteAll(STDERR_FILENO, "❌ Could not read the token database: " + db.error().message() + "\n");
    std::exit(1);
  }
  // The caller's file is left as it is (its mode is theirs to choose); only a warning is given.
  if (struct stat out{}; ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
                         (out.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    support::WriteAll(STDERR_FILENO, std::string(kExportReadableByOthers) + "\n");
  }
  support::WriteAll(STDOUT_FILENO, *db + "\n");
  std::exit(0);
}

[[noreturn]] void runWebFace(const Options& o, const audit::Logger& logger) {
  // A client or a log reader that goes away must not end the service: a write to a closed socket
  // or pipe is an ordinary write error here.
  ::signal(SIGPIPE, SIG_IGN);
  settings::RunSettings& rs = settings::Settings();

  // The certificate and key are read and checked before anything else is set up or listens.
  std::shared_ptr<web::TlsContext> tls;
  if (!o.tlsCert.empty()) {
    support::Result<std::shared_ptr<web::TlsContext>> loaded = web::TlsContext::Load(o.tlsCert, o.tlsKey);
    if (!loaded) {
      support::WriteAll(STDERR_FILENO, "❌ " + loaded.error().message() + "\n");
      std::exit(1);
    }
    tls = std::move(*loaded);
  }

  // With a shared store every replica started with the same one serves as one service.
  const std::string url = storeURL(o);
  std::unique_ptr<store::RedisPool> pool;
  if (!url.empty()) {
    store::RedisOptions storeOptions;
    if (o.storeWaitReplicas < -1 || o.storeWaitReplicas > 100) {
      support::WriteAll(STDERR_FILENO, "❌ --store-wait-replicas must be -1 to 100\n");
      std::exit(2);
    }
    storeOptions.waitReplicas = static_cast<int>(o.storeWaitReplicas);
    pool = std::make_unique<store::RedisPool>(storeAddress(url), storeOptions);
    reachStore(*pool);
    pool->WatchFailovers();
    LogLine("🗄️  Shared store: " + pool->address().Describe());
    if (support::Result<std::vector<std::string>> warnings = store::DurabilityWarnings(*pool); warnings) {
      for (const std::string& warning : *warnings) LogLine(warning);
    }
  }
  std::thread([interval = o.verifyInterval] { startPeriodicIntegrityCheck(interval); }).detach();

  web::ServerOptions serverOptions;
  serverOptions.store = pool.get();
  web::Server server(EmbeddedFrontend(), rs.devMode, logger, serverOptions);
  web::ServerConfig config;
  config.Mode = rs.webMode;
  config.TrustProxy = rs.trustProxy;
  config.CustomAddr = rs.customListenAddress;
  config.ExternalURL = rs.externalURL;
  config.RequestsPerSecond = static_cast<double>(o.rateLimit);
  config.RequestBurst = static_cast<double>(o.rateBurst);
  config.MetricsListen = o.metricsListen;
  config.IoThreads = static_cast<std::size_t>(o.ioThreads);
  config.CallbackAllow = o.callbackAllow;
  config.CallbackCA = o.callbackCA;
  server.SetConfig(config);
  server.SetExternalURL(config.ExternalURL);
  server.SetListenAddr(web::getListenAddress(config));
  server.SetTls(tls);

  support::Result<std::string> token = generateToken();
  if (!token) LogFatal("❌ Failed to generate token: " + token.error().message());
  if (pool) {
    // The first replica's token is the cluster's; the others take it from the store.
    support::Result<std::string> joined = store::JoinCluster(*pool, *token);
    if (!joined) storeUnreachable(*pool, joined.error());
    crypto::WipeString(*token);
    *token = std::move(*joined);
  }
  server.SetToken(*token);
  rs.accessToken = *token;

  BaseURLChoice base = chooseBaseURL(rs.externalURL, rs.webMode, getLocalIP, tls != nullptr);
  server.SetBaseURL(base.baseURL);
  if (!base.logLine.empty()) LogLine(base.logLine);

  // Heartbeat times wait in memory for the next save: a stop by signal writes them first.
  cli::AtInterrupt([] { (void)web::FlushTokenFile(); });
  // Audit lines are written by a thread of their own from here on; a stop by signal writes the
  // lines still queued and the counts still held back.
  logger.StartWriter();
  cli::AtInterrupt([&logger] { (void)logger.Close(); });
  // SIGHUP (logrotate, `systemctl reload`): the audit log is opened anew at its path; when that
  // fails, lines go on to the file open so far and the process log says why.
  cli::AtReload([] { (void)audit::ReopenFile(); });
  // ... and the certificate and key are read again (a renewal): new connections get the new pair.
  // A pair that cannot be used leaves the previous one in force; /health shows why until a reload works.
  if (tls) {
    cli::AtReload([tls, &logger] {
      if (support::Status reloaded = tls->Reload(); !reloaded) {
        LogLine("⚠️  TLS certificate not reloaded, the previous one stays in use: " + reloaded.error().message());
        logger.LogSystemEvent("TLS_RELOAD_FAILED", "TLS certificate and key not reloaded", reloaded.error().message());
      } else {
        LogLine("🔒 TLS certificate and key reloaded from " + tls->certFile() + " and " + tls->keyFile());
      }
    });
  }

  LogLine("🔐 Access token: " + *token);
  LogLine("📋 Save this token - you'll need it for API access");

  // A replica renews the cluster's token while it runs. Should it find another one in the store (its
  // own lapsed while the store or this replica was away, and a replica that found none made its
  // own), it takes that one on, prints it as at start and records the change without the token.
  std::unique_ptr<store::ClusterTokenKeeper> keeper;
  if (pool) {
    keeper = std::make_unique<store::ClusterTokenKeeper>(
        *pool, *token,
        [&server, &logger](const std::string& previous, const std::string& adopted) {
          server.SetToken(adopted);
          LogLine("🔄 The store holds another access token for this cluster: this replica uses it from now on");
          LogLine("🔐 Access token: " + adopted);
          server.printAccessURLs();
          logger.LogSystemEvent("ACCESS_TOKEN_ADOPTED", "Access token taken on from the cluster's store",
                                "previous=" + web::BearerTag(previous) + ", current=" + web::BearerTag(adopted));
        },
        [&logger](const support::Error& error) {
          logger.LogSystemEvent("STORE_WARNING", "Could not renew the cluster's access token", error.message());
        });
    if (support::Status listening = keeper->Start(std::chrono::seconds(5)); !listening) {
      LogLine("⚠️  Not subscribed to the cluster's token announcements yet (" + listening.error().message() +
              "): a changed token is found at the next renewal");
    }
  }

  if (support::Status served = server.Start(); !served) {
    support::WriteAll(STDERR_FILENO, "❌ Server error: " + served.error().message() + "\n");
    std::exit(1);
  }
  terminal::Reset();
  (void)logger.Close();
  std::exit(0);
}

[[noreturn]] void runCommandFace(const Options& o, const std::vector<std::string>& rest, const audit::Logger& logger) {
  settings::RunSettings& rs = settings::Settings();
  if (::isatty(STDIN_FILENO) != 1) LogFatal(std::string(kNeedsTerminal));
  terminal::WriteRaw("Enter master secret: ");
  support::Result<std::string> secret = terminal::ReadSecretNoEcho();
  if (!secret) LogFatal("Failed to read master secret: " + secret.error().message());
  terminal::WriteRaw("\n");
  core::CanonicaliseSecret(*secret);
  if (secret->size() < 8) {
    crypto::WipeString(*secret);
    LogFatal("❌ Master secret must be at least 8 characters");
  }

  if (rs.identityOption.Type == "user") {
    rs.userIndex = rs.identityOption.Value;
    rs.deviceIndex = 0;
    rs.selectedIdentityType = "user";
    rs.selectedIdentityIndex = rs.identityOption.Value;
  } else if (rs.identityOption.Type == "device") {
    rs.userIndex = 0;
    rs.deviceIndex = rs.identityOption.Value;
    rs.selectedIdentityType = "device";
    rs.selectedIdentityIndex = rs.identityOption.Value;
  }
  rs.walletWordCount = o.words;
  rs.passphrase = o.passphrase;
  // The commands ask for the secret again; this copy only lets the interrupt handler wipe it.
  settings::StoreMasterSecret(*secret);
  crypto::WipeString(*secret);

  if (support::Status loaded = core::EnsureWordlistLoaded(); !loaded) {
    LogFatal("❌ CRITICAL: Wordlist integrity check failed before command: " + loaded.error().message());
  }
  if (rest.empty()) {
    terminal::PrintUsage(cli::runMode());
    settings::ClearMasterSecret();
    terminal::Reset();
    std::exit(1);
  }
  cli::RunWithCommand(rest.front(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  settings::ClearMasterSecret();
  terminal::Reset();
  (void)logger.Close();
  std::exit(0);
}

}  // namespace

int Main(int argc, char** argv) {
  // Secrets pass through this process's memory: no core file, and no other process of the same
  // user may attach to it or read its memory.
  keepSecretsOutOfDumps();

  // Program initialisation: the store's own load, which only warns when it fails.
  wordlists::InitializeWordlists();
  LogLine("🔐 Verifying wordlist integrity...");
  if (support::Status verified = wordlists::VerifyWordlists(); !verified) {
    LogFatal("❌ CRITICAL: Wordlist verification failed: " + verified.error().message() + "\n");
  }
  if (support::Status loaded = core::EnsureWordlistLoaded(); !loaded) {
    LogFatal("❌ CRITICAL: Failed to load wordlists: " + loaded.error().message() + "\n");
  }
  if (support::Result<wordlists::WordlistInfo> info = wordlists::GetWordlistInfo(); !info) {
    LogLine("⚠️  Warning: Could not get wordlist info: " + info.error().message());
  } else {
    LogLine("✅ Wordlists verified: firstname=" + std::to_string(info->at("firstname").count) +
            ", lastname=" + std::to_string(info->at("lastname").count) +
            ", fingerprint=" + std::to_string(info->at("fingerprint").count));
  }

  Options o;
  OptionSet set("orv42");
  defineOptions(set, o);

  // The colour decision comes before anything is written on standard output, the help text included.
  terminal::Init();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      terminal::PrintUsage();
      return 0;
    }
  }

  ParseOutcome parsed = set.Parse(args);
  if (parsed.kind == ParseOutcome::Kind::Help) {
    support::WriteAll(STDERR_FILENO, set.Defaults());
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Error) optionError(set, parsed.message);
  if (o.verifyInterval.count() <= 0) {
    optionError(set, "invalid value \"" + FormatDuration(o.verifyInterval) +
                         "\" for option --verify-interval: the interval must be positive");
  }
  if (o.rateLimit < 0) {
    optionError(set, "invalid value \"" + std::to_string(o.rateLimit) +
                         "\" for option --rate-limit: the rate must be 0 (no limit) or positive");
  }
  if (o.ioThreads < 0 || o.ioThreads > 256) {
    optionError(set, "invalid value \"" + std::to_string(o.ioThreads) +
                         "\" for option --io-threads: give 1 to 256 threads, or 0 for one per core");
  }
  if (o.rateBurst < 1) {
    optionError(set, "invalid value \"" + std::to_string(o.rateBurst) +
                         "\" for option --rate-burst: the burst must be at least 1");
  }
  if (support::Result<std::vector<web::AddressBlock>> blocks = web::AddressBlock::ParseList(o.callbackAllow); !blocks) {
    optionError(set, "invalid value \"" + o.callbackAllow + "\" for option --callback-allow: " +
                         blocks.error().message());
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    optionError(set, o.tlsCert.empty()
                         ? "option --tls-key needs --tls-cert: give the certificate file with its key"
                         : "option --tls-cert needs --tls-key: give the private key file with its certificate");
  }

  if (o.version) {
    terminal::WriteRaw(std::string(terminal::kProgramName) + " v" + std::string(terminal::kProgramVersion) + "\n");
    return 0;
  }
  if (o.exportTokens) exportTokens(storeURL(o));
  if (o.mode != "orv42" && o.mode != "bip39") {
    terminal::WriteRaw("❌ Invalid mode: " + o.mode + " (must be orv42 or bip39)\n");
    return 1;
  }

  settings::RunSettings& rs = settings::Settings();
  rs.generationMode = o.mode;
  if (o.web == "external") {
    rs.webMode = "external";
  } else if (!o.web.empty()) {
    rs.webMode = "internal";
  }
  rs.debug = o.debug;
  rs.stretchFactor = o.stretch;
  rs.webEnabled = !o.web.empty();
  rs.trustProxy = o.trustProxy;
  rs.devMode = o.dev;
  rs.externalURL = o.externalURL;
  if (!o.listen.empty()) rs.customListenAddress = o.listen;
  rs.identityOption = o.identity;
  // The option is still accepted, but every face asks for the passphrase itself.
  if (set.WasSet("passphrase")) LogLine(std::string(kPassphraseOptionUnused));

  terminal::SaveState();
  // The web service takes SIGHUP as "reload" (after a log rotation); the command line keeps its default.
  cli::SetupSignalHandler(rs.webEnabled);

  // The token database of registered servers is read at start in every face (it reports a missing
  // or damaged file here, once). Only the web service owns data/orv42: it takes the directory's
  // lock before reading, and a second service in this directory stops here, touching nothing.
  // Every other run only reads the file, beside a running service.
  if (support::Status opened = web::OpenDataFiles(rs.webEnabled); !opened) {
    support::WriteAll(STDERR_FILENO, opened.error().message() + "\n");
    return 1;
  }

  audit::Logger logger(true);
  if (rs.webEnabled) runWebFace(o, logger);
  runCommandFace(o, parsed.rest, logger);
}

}  // namespace orv42::entry
