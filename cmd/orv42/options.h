// The command-line option parser: one or two dashes, "name value" or "name=value", switches with an
// optional "=true"/"=false", durations such as 1h30m; parsing stops at the first non-option or "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/error.h"

namespace orv42::entry {

using Duration = std::chrono::nanoseconds;

// Parses a Go-style duration: an optional sign, then one or more decimal numbers (with optional
// fraction) each followed by a unit of ns, us (µs), ms, s, m or h; "0" alone is zero.
support::Result<Duration> ParseDuration(std::string_view text);
// The canonical text of a duration, e.g. "1h0m0s", "1m30s", "1.5s", "0s".
std::string FormatDuration(Duration d);

struct ParseOutcome {
  enum class Kind { Ok, Help, Error };
  Kind kind = Kind::Ok;
  std::string message;             // for Error: names the option and the problem
  std::vector<std::string> rest;   // for Ok: the command and its arguments
};

class OptionSet {
 public:
  explicit OptionSet(std::string programName) : m_programName(std::move(programName)) {}

  void String(std::string name, std::string* target, std::string defaultValue, std::string help);
  void Int64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);
  void Bool(std::string name, bool* target, bool defaultValue, std::string help);
  void DurationOption(std::string name, Duration* target, Duration defaultValue, std::string help);
  // An option with its own setter; the setter's error becomes the option's error message.
  void Value(std::string name, std::function<support::Status(std::string_view)> set, std::string help);

  // Parses the arguments after the program name. No prefix abbreviations are accepted.
  ParseOutcome Parse(const std::vector<std::string>& args);
  // The option list: "Usage of <program>:" and each option with its value kind, help and default.
  std::string Defaults() const;
  // Whether the option appeared on the command line.
  bool WasSet(std::string_view name) const { return m_seen.contains(std::string(name)); }

 private:
  enum class Kind { String, Int64, Bool, Duration, Value };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;  // shown when not empty
    std::function<support::Status(std::string_view)> set;
  };
  const Option* find(std::string_view name) const;

  std::string m_programName;
  std::vector<Option> m_options;
  std::set<std::string> m_seen;
};

// The program's option values as parsed, before they are copied into the run settings.
struct Options {
  std::string mode;
  settings::IdentityFlag identity;
  std::int64_t words = 0;
  std::string passphrase;
  std::int64_t stretch = 0;
  bool debug = false;
  std::string web;
  bool trustProxy = false;
  std::string externalURL;
  std::string listen;
  // PEM files of the certificate (chain) and private key: given both, the service speaks HTTPS.
  std::string tlsCert;
  std::string tlsKey;
  bool version = false;
  bool dev = false;
  Duration verifyInterval{};
  // The store shared by replicas (redis://...); empty: this process's own stores.
  std::string store;
  // Replicas of the store's primary that confirm a lasting change before it is answered; -1: one when
  // the primary has any.
  std::int64_t storeWaitReplicas = -1;
  bool exportTokens = false;
  // Requests a second each client without the access token may send once its burst is spent (0:
  // no limit), and the burst.
  std::int64_t rateLimit = 0;
  std::int64_t rateBurst = 0;
  // A second listening address that serves only the metrics, without the access token; empty: none.
  std::string metricsListen;
  // Event loops of the web service, each on an I/O thread of its own; 0: one per core.
  std::int64_t ioThreads = 0;
  // Where callbacks to login servers may go (comma-separated CIDRs; empty: anywhere not refused
  // anyway), and the PEM file of the authorities trusted for https:// callbacks (empty: the system's).
  std::string callbackAllow;
  std::string callbackCA;
};

// The program's option table: names, kinds, defaults and help texts, writing into o.
void defineOptions(OptionSet& set, Options& o);

}  // namespace orv42::entry
