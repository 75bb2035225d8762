// The command-line option parser: one or two dashes, "name value" or "name=value", switches with an
// optional "=true"/"=false", durations such as 1h30m; parsing stops at the first non-option or "--".
#include "cmd/orv42/options.h"

#include "internal/orv42/support/text.h"
#include "internal/orv42/terminal/banner.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orv42::entry {

using support::Fail;
using support::Result;
using support::Status;

namespace {

// Turns command-line text into the fields of Options. defineOptions registers each option in an
// OptionSet with a setter that writes straight into its field; all but the identity option also
// store their default there at once. Parse then walks the arguments, looks each name up and calls
// its setter, while Defaults prints the same registrations as help text. Because the setters keep
// pointers or references, the Options object must outlive any parsing. Value parsers return errors
// instead of ending the program, and Parse adds the option's name to them. Booleans are matched by
// exact spelling, so "tRUE" is refused.
Result<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return Fail("not a boolean (use true or false)");
}

// Unlike std::isdigit, this ignores the locale and is defined for negative char values, which the
// bytes of "µ" can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads an optional sign and then number-and-unit pairs, which are added up: "1h30m" gives
// 3600000000000 + 1800000000000 = 5400000000000 ns. Units may come in any order and may repeat, so
// "30m1h" is the same duration.
Result<Duration> ParseDuration(std::string_view text) {
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for "\"" + std::string.
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  std::string_view s = text;
  bool negative = false;
  // The sign covers the whole text: "-1h30m" is minus ninety minutes. A sign further in is
  // refused, since "1h-30m" yields the unknown unit "h-".
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a single zero may go without a unit; "00" goes on to the loop and fails for its missing
  // unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail("invalid duration " + quoted);
  // 2^63 is the magnitude of INT64_MIN and one more than INT64_MAX. Sums are kept unsigned up to
  // this limit so that the most negative duration can still be read.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return Fail("invalid duration " + quoted);
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap. At v = 922337203685477580 a further
      // digit 8 gives exactly 2^63 and passes, while 9 is caught by the check after the addition.
      if (v > (kLimit - 1) / 10) return Fail("invalid duration " + quoted);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail("invalid duration " + quoted);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits beyond what fits are read but ignored.
    bool post = false;
    // The fraction is f / scale: for "1.5h", f = 5 and scale = 10.
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits must still be consumed: leaving the loop here would put them where the
        // unit is expected, and the text would fail as having no unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough, so ".5s" and "5.s" are both read, but "."
    // without any digit is not a number.
    if (!pre && !post) return Fail("invalid duration " + quoted);
    // The unit runs up to the next digit or point, which is where the next pair starts.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    if (unitText.empty()) return Fail("missing unit in duration " + quoted);
    // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike, so both spellings of "µs" are
    // taken, as is plain "us".
    std::uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail("unknown unit \"" + std::string(unitText) + "\" in duration " + quoted);
    // Dividing the limit avoids an overflow in v * unit: 2562047 hours still fit, 2562048 do not.
    if (v > kLimit / unit) return Fail("invalid duration " + quoted);
    v *= unit;
    if (f > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 ns. The cast cuts off
      // anything below a nanosecond, so "0.5ns" becomes 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail("invalid duration " + quoted);
    }
    total += v;
    if (total > kLimit) return Fail("invalid duration " + quoted);
  }
  // 2^63 has no positive int64 counterpart to negate, so that one value is returned as INT64_MIN
  // directly.
  if (negative) return Duration(total == kLimit ? INT64_MIN : -static_cast<std::int64_t>(total));
  // The loop lets a total of exactly 2^63 through for the negative case; as a positive duration it
  // is one too large.
  if (total > kLimit - 1) return Fail("invalid duration " + quoted);
  return Duration(static_cast<std::int64_t>(total));
}

// Writes hours, minutes and seconds in the form ParseDuration reads: 5400000000000 ns becomes
// "1h30m0s". Hours are the largest unit, so two days appear as "48h0m0s".
std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating INT64_MIN would overflow. Adding 1 first gives 2^63 - 1 after the negation, and the 1
  // is added back in unsigned arithmetic.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  char buf[64];
  if (u < 1000000000ULL) {
    // Below one second the largest fitting unit is used, with every significant digit ("1.5ms",
    // "999.999999ms"), so that the text parses back to the same duration.
    const char* unit = "ns";
    std::uint64_t scale = 1;
    if (u >= 1000000) {
      unit = "ms";
      scale = 1000000;
    } else if (u >= 1000) {
      unit = "µs";
      scale = 1000;
    }
    std::string out = sign + std::to_string(u / scale);
    // For 1050000 ns the scale is 1000000 and frac 50000: 1050000 as text without its first digit
    // is "050000", trimmed to "05", which gives "1.05ms".
    if (const std::uint64_t frac = u % scale; frac != 0) {
      std::string digits = std::to_string(scale + frac).substr(1);  // the fraction with its leading zeros
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + unit;
  }
  std::uint64_t hours = u / 3600000000000ULL;
  std::uint64_t minutes = (u / 60000000000ULL) % 60;
  // What is left below a full minute: for 90500000000 ns this is 30500000000, written as "30.5s"
  // after "1m".
  std::uint64_t secNs = u % 60000000000ULL;
  std::string seconds = std::to_string(secNs / 1000000000ULL);
  if (std::uint64_t frac = secNs % 1000000000ULL; frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1.05 s leaves 50000000, printed as
    // "050000000" and trimmed to "05", where an unpadded "5" would mean 1.5 s.
    std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(frac));
    std::string digits(buf);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written even when zero once there are hours, as in "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += seconds + "s";
  return out;
}

void OptionSet::String(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // Quotes set a text default apart in the help; an empty default is not shown at all.
  std::string shown = defaultValue.empty() ? "" : "\"" + defaultValue + "\"";
  m_options.push_back({std::move(name), Kind::String, std::move(help), shown, [target](std::string_view v) -> Status {
                         *target = std::string(v);
                         return {};
                       }});
}

void OptionSet::Int64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  // A default of 0 is left out of the help, so an option where 0 has a meaning must explain it in
  // its help text. Others, -1 included, are shown.
  std::string shown = defaultValue == 0 ? "" : std::to_string(defaultValue);
  m_options.push_back({std::move(name), Kind::Int64, std::move(help), shown, [target](std::string_view v) -> Status {
                         TRY_ASSIGN(*target, support::ParseDecimalInt64(v));
                         return {};
                       }});
}

void OptionSet::Bool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  std::string shown = defaultValue ? "true" : "";
  m_options.push_back({std::move(name), Kind::Bool, std::move(help), shown, [target](std::string_view v) -> Status {
                         TRY_ASSIGN(*target, parseBool(v));
                         return {};
                       }});
}

void OptionSet::DurationOption(std::string name, Duration* target, Duration defaultValue, std::string help) {
  *target = defaultValue;
  std::string shown = defaultValue.count() == 0 ? "" : FormatDuration(defaultValue);
  m_options.push_back({std::move(name), Kind::Duration, std::move(help), shown, [target](std::string_view v) -> Status {
                         TRY_ASSIGN(*target, ParseDuration(v));
                         return {};
                       }});
}

// For options with a format of their own: the setter checks and stores the text itself. No default
// is written, so the target must already hold a usable value.
void OptionSet::Value(std::string name, std::function<Status(std::string_view)> set, std::string help) {
  m_options.push_back({std::move(name), Kind::Value, std::move(help), "", std::move(set)});
}

// If a name were registered twice, the first registration would be the one found. The result
// points into m_options and is null for an unknown name.
const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const Option& o : m_options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Expects the arguments without the program name. Setters run as the arguments are read, so after
// an Error or Help outcome the earlier options have already changed their targets, and a repeated
// option keeps its last value. From "--words 12 wallet" it sets words to 12 and returns "wallet"
// as the rest.
ParseOutcome OptionSet::Parse(const std::vector<std::string>& args) {
  auto error = [](std::string message) { return ParseOutcome{ParseOutcome::Kind::Error, std::move(message), {}}; };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as the first non-option and stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // a lone "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---words" and "--=12", where no name follows the dashes.
    if (name.empty() || name.front() == '-' || name.front() == '=') return error("bad option syntax: " + arg);
    // Moved on before the value is looked for, so that args[i] below is the argument after the
    // option.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Split at the first "=" only, so a value may contain further ones: "--store=a=b" gives "a=b".
    // "--web=" counts as having a value, the empty text.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* option = find(name);
    // Help is recognised only when no registered option has that name, so an OptionSet may define
    // its own "h".
    if (option == nullptr) {
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::Kind::Help, "", {}};
      return error("unknown option: --" + std::string(name));
    }
    // A switch never takes the next argument: in "--debug false" debug becomes true and "false"
    // ends the options. Turning it off needs "--debug=false".
    if (option->kind == Kind::Bool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return error("option --" + std::string(name) + " needs a value");
      // Taken as it is, even with a leading dash: "--store-wait-replicas -1" needs this, but
      // "--mode --debug" sets the mode to "--debug".
      value = args[i++];
    }
    if (Status set = option->set(value); !set) {
      return error("invalid value \"" + std::string(value) + "\" for option --" + std::string(name) + ": " +
                   set.error().message());
    }
    // Noted only after the setter has succeeded, and also when the value equals the default, which
    // the target alone could not show.
    m_seen.insert(std::string(name));
  }
  // Everything from the first non-option on is returned untouched, so options after a command are
  // left to that command.
  return ParseOutcome{ParseOutcome::Kind::Ok, "", std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

// Lists the options in the order they were registered. Switches get no type word, since they need
// no value.
std::string OptionSet::Defaults() const {
  std::string out = "Usage of " + m_programName + ":\n";
  for (const Option& o : m_options) {
    out += "  --" + o.name;
    switch (o.kind) {
      case Kind::String: out += " string"; break;
      case Kind::Int64: out += " int"; break;
      case Kind::Duration: out += " duration"; break;
      case Kind::Value: out += " value"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + o.help;
    if (!o.defaultText.empty()) out += " (default " + o.defaultText + ")";
    out += "\n";
  }
  return out;
}

// Only the form of a value is checked while parsing; limits such as a burst of at least 1 or at
// most 256 I/O threads are enforced by Main afterwards.
void defineOptions(OptionSet& set, Options& o) {
  set.String("mode", &o.mode, "orv42", "Generation mode: orv42 or bip39");
  set.Value("identity", [&o](std::string_view v) { return o.identity.Set(v); },
            "Identity in format: user <1-999> or device <1000-9999999>");
  set.Int64("words", &o.words, 0, "Word count for wallet");
  set.String("passphrase", &o.passphrase, "", "Not used: the passphrase is asked at the prompt");
  set.Int64("stretch", &o.stretch, 0, "Extra stretching factor for ORV-42");
  set.Bool("debug", &o.debug, false, "Enable debug output");
  set.String("web", &o.web, "", "Web server mode: internal (local) or external (all interfaces)");
  set.Bool("trust-proxy", &o.trustProxy, false, "Trust reverse proxy");
  set.String("external-url", &o.externalURL, "",
             "External URL when behind reverse proxy e.g., " + std::string(terminal::kExampleExternalURL));
  set.String("listen", &o.listen, "", "Custom listen address");
  set.String("tls-cert", &o.tlsCert, "",
             "Certificate file (PEM, chain after it): serve HTTPS on the listen address (needs --tls-key)");
  set.String("tls-key", &o.tlsKey, "", "Private key file (PEM, mode 0600) of --tls-cert; SIGHUP reloads both");
  set.Bool("version", &o.version, false, "Show version");
  set.Bool("dev", &o.dev, false, "Development mode - serve frontend from disk");
  // The help shows this default as "1h0m0s", the form FormatDuration gives it.
  set.DurationOption("verify-interval", &o.verifyInterval, std::chrono::hours(1), "Wordlist re-verification interval");
  set.String("store", &o.store, "",
             "Store shared by several replicas: redis://[:PASSWORD@]HOST:PORT[/DB] or "
             "redis-sentinel://[:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER-NAME[/DB] (or the environment's "
             "ORV42_STORE; the sentinels' own password from ORV42_STORE_SENTINEL_PASSWORD)");
  // The range of -1 to 100 is checked only when the web service starts with a shared store;
  // without one the value has no effect there.
  set.Int64("store-wait-replicas", &o.storeWaitReplicas, -1,
            "Replicas of the store that must confirm a lasting change before it is answered (-1: one when the "
            "store's primary has replicas, else none)");
  set.Bool("export-tokens", &o.exportTokens, false, "Print the token database as the token file holds it, and exit");
  set.Int64("rate-limit", &o.rateLimit, 10,
            "Requests per second each client without the access token may send once its burst is spent (0: no limit)");
  set.Int64("rate-burst", &o.rateBurst, 100, "Requests each client without the access token may send at once");
  // Kept as plain text here; Main parses the list once to refuse a malformed one before anything
  // starts.
  set.String("callback-allow", &o.callbackAllow, "",
             "Address blocks login-server callbacks may go to, e.g. 10.0.0.0/8,2001:db8::/32 (empty: any address "
             "but link-local, multicast, unspecified and the service's own)");
  set.String("callback-ca", &o.callbackCA, "",
             "PEM file of the authorities trusted for https:// login-server callbacks (empty: the system's trust store)");
  set.String("metrics-listen", &o.metricsListen, "",
             "Also serve GET /metrics on this address (host:port), without the access token");
  set.Int64("io-threads", &o.ioThreads, 0,
            "I/O threads of the web service, each with its own event loop (0: one per core)");
}

}  // namespace orv42::entry
