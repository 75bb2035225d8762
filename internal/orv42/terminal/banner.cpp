// The banner and the usage text of the command-line face.
#include "internal/orv42/terminal/banner.h"

#include <string>

#include "internal/orv42/terminal/terminal.h"

namespace orv42::terminal {

namespace {

// Prints the start banner and the help text to the terminal, both adapted to the generation mode
// they are given. The banner switches colours by writing raw codes that stay in force across
// several lines, whereas the usage text colours only single headings and labels through small
// helpers. All text is fixed except the version, the mode tag, the mode line and the example
// address. This rule is built during static initialisation, so neither printer should be called
// from another file's static initialiser.
const std::string kRule = std::string(69, '=') + "\n";

// The newline is written separately, outside the coloured text.
void heading(std::string_view text, std::string_view color) {
  PrintColored(text, color);
  WriteRaw("\n");
}

void line(std::string_view text) {
  // Copies the text so that it and its newline go out in a single WriteRaw call.
  std::string out(text);
  out += '\n';
  WriteRaw(out);
}

// "  <label><rest>", the label in its colour when standard output has colour.
void labelLine(std::string_view color, std::string_view label, std::string_view rest) {
  std::string out = "  ";
  // Only the label passes through Paint; the rest keeps the terminal's default colour.
  out.append(Paint(label, color)).append(rest).append("\n");
  WriteRaw(out);
}

}  // namespace

void PrintBanner(support::GenerationMode mode) {
  // Any mode other than Orv42 gets the BIP-39 line below.
  const bool ownMode = mode == support::GenerationMode::Orv42;
  // Purple holds for both rules and the version line, until the next colour code replaces it. Each
  // switch is guarded by colorEnabled, so plain output carries no escape codes.
  if (colorEnabled) WriteRaw(ColorPurple);
  WriteRaw(kRule);
  std::string version = "           DUVO Mnemonic System v";
  // The padding around the version is fixed, so a longer version or mode tag widens this line
  // while the rules stay 69 characters wide.
  version.append(kProgramVersion).append(" ").append(modeTag(mode)).append("              \n");
  WriteRaw(version);
  WriteRaw(kRule);
  // Red covers the whole notice, down to the switch back to purple before the closing rule.
  if (colorEnabled) WriteRaw(ColorRed);
  line(" ⚠️ SECURITY NOTICE:");
  line("   • Close terminal after use to clear scrollback");
  line("   • Do not run in terminal multiplexers (tmux, screen)");
  line("   • Mnemonic is NEVER stored on disk");
  // The batch size and the timeout on the next line are plain text here, while the display works
  // from kDisplayBatchSize and DisplayTiming; a change there has to be repeated here.
  line("   • Words are confirmed in batches of 3");
  line("   • 18-second timeout per batch (auto-exit if idle)");
  line("   • Terminal state reset on Ctrl+C");
  line(ownMode ? "   • Mode: ORV-42 (9-99 words, Argon2id 256MB)" : "   • Mode: BIP-39 (12/24 words, PBKDF2)");
  line("   • Identity Index: 001-999 per Master Secret");
  line("   • Web QR code available in browser interface");
  line("   • Reverse proxy support: --trust-proxy");
  if (colorEnabled) WriteRaw(ColorPurple);
  WriteRaw(kRule);
  // Without this reset, whatever is printed after the banner would stay purple.
  if (colorEnabled) WriteRaw(ColorReset);
  WriteRaw("\n");
}

void PrintUsage(support::GenerationMode mode) {
  // A std::string copy, because the option help and the last example join it to literals with +,
  // which string_view does not offer.
  const std::string example(kExampleExternalURL);
  line("");
  heading("Usage:", ColorCyan);
  // Adjacent literals form one long line, so each piece but the last ends in a blank to keep the
  // options apart. The terminal does the wrapping.
  line("  orv42 [--mode <orv42|bip39>] [--identity \"user <001-999>\"] [--identity \"device <1000-9999999>\"] "
       "[--words <count>] [--passphrase <phrase>] [--debug] [--stretch <factor>] [--web <internal|external>] "
       "[--trust-proxy] [--external-url <url>] [--listen <addr>] [--tls-cert <file> --tls-key <file>] [--dev] [--verify-interval <duration>] "
       "[--store <redis://...>] [--export-tokens] [--version] <command>");
  line("");
  heading("Current Mode:", ColorCyan);
  // Shows the mode passed in, which is Orv42 when the caller gives none.
  line("  " + modeTag(mode));
  line("");
  heading("Commands:", ColorCyan);
  line("  generate    Show a user or device identity (asks which, unless --identity)");
  line("  wallet      Generate wallet mnemonic only");
  line("  identity    Show DUVO ID info (user identity)");
  line("  device      Show device identity info");
  line("  approval-key  Show the approval key of a user identity and its enrolment body");
  line("  verify      Verify mnemonic is valid");
  line("  validate    Run statistical validation tests");
  line("  help        Show this help message");
  line("");
  heading("Options:", ColorCyan);
  // Descriptions start at column 22, counted from 0, and the spacing is typed by hand; a new
  // option has to be padded to match.
  line("  --mode              Generation mode: orv42 (default) or bip39");
  line("  --identity user     User identity index: 001-999 (default: 001)");
  line("  --identity device   Device identity index: 0001000-9999999 (default: 0001000)");
  line("  --words             Word count for wallet: 1-100000 in orv42 (verify takes 9, 18, ..., 99), "
       "12 or 24 in bip39");
  line("  --passphrase        Not used: the passphrase is asked at the prompt");
  line("  --stretch           Extra stretching factor for ORV-42");
  line("  --debug             Enable debug output");
  line("  --web internal      Start web server listening on localhost");
  line("  --web external      Start web server listening on all interfaces (0.0.0.0)");
  line("  --trust-proxy       Trust reverse proxy headers");
  line("  --external-url      External URL when behind reverse proxy (e.g., " + example + ")");
  line("  --listen            Custom listen address (overrides --web mode)");
  line("  --tls-cert          Certificate file (PEM, chain after it): the web server speaks HTTPS itself");
  line("  --tls-key           Private key file of --tls-cert (PEM, mode 0600); SIGHUP reloads both");
  line("  --dev               Development mode - serve frontend from disk");
  line("  --verify-interval   Word list re-check interval of the web server (default 1h, e.g. 30m, 1h30m)");
  line("  --store             Store shared by web server replicas: redis://[:PASSWORD@]HOST:PORT[/DB]");
  // Continuation lines of --store are separate calls, indented by 22 blanks to sit under its
  // description.
  line("                      or redis-sentinel://[:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER-NAME[/DB]");
  line("                      (or ORV42_STORE in the environment, which keeps a password out of ps;");
  line("                      the sentinels' own password, if any, in ORV42_STORE_SENTINEL_PASSWORD)");
  // This name is too long for the description column, so its text simply follows after two blanks.
  line("  --store-wait-replicas  Store replicas that confirm each lasting change (default: 1 if any)");
  line("  --export-tokens     Print the token database (servers and bootstrap tokens) as tokens.json, and exit");
  line("  --version           Print the version and exit");
  line("");
  heading("Word Counts:", ColorCyan);
  // The gap after each label belongs to the uncoloured part and is typed by hand, so changing a
  // label's length means adjusting it.
  labelLine(ColorCyan, "User Identity:", "    9 words (fixed)");
  labelLine(ColorCyan, "Device Identity:", "  9 words (fixed)");
  labelLine(ColorCyan, "ORV-42 Wallet:", "     27 words (default)");
  labelLine(ColorOrange, "BIP-39 Wallet:", "     24 words (default)");
  line("");
  heading("Identity Formats:", ColorCyan);
  labelLine(ColorGreen, "Users (1-999):", "        firstname.lastname:word1-word2.duvo");
  labelLine(ColorYellow, "Devices (1000-9999999):", "  word1-word2.word3-word4.duvo");
  line("");
  heading("Examples:", ColorGreen);
  line("  orv42 generate");
  line("  orv42 --mode bip39 generate");
  // The quotes are part of the printed command: they make the kind and the number reach the
  // program as one shell argument.
  line("  orv42 --identity \"user 002\" generate");
  line("  orv42 --identity \"device 1000\" generate");
  line("  orv42 wallet");
  line("  orv42 --identity \"user 1\" approval-key");
  line("  orv42 verify");
  line("  orv42 --web external --external-url " + example);
  line("");
}

}  // namespace orv42::terminal
