// Server set-up and identity registration in process: the token file's form and its failures, the
// claims on bootstrap tokens, every route's refusals, the long poll against a manual clock, and the
// registration pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/timefmt.h"
#include "internal/orv42/web/areas/identity_registration/identity_registration.h"
#include "internal/orv42/web/areas/login_approval/login_approval.h"
#include "internal/orv42/web/transport/redact.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/areas/server_setup/server_setup.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "tests/unit/common/capture.h"
#include "tests/unit/common/scratch_dir.h"
#include "tests/unit/common/wait_until.h"

namespace orv42::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::WallTime;

// A proof from the server-key golden vectors, and what it gives for device 1000.
constexpr const char* kProof = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a";
constexpr const char* kServerID = "08963291632df2900df395f577013f1e";
// Plays two parts: the service's access token, which marks a caller as the operator, and a ready
// bootstrap token for the tests that work on the store directly.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Pieces joined by appending (g++ 12 at -O3 warns falsely about "literal" + std::string).
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

using orv42::testing::ScratchDir;

std::string readFile(const fs::path& path) { return orv42::testing::ReadWholeFile(path); }
void writeFile(const fs::path& path, const std::string& text) { orv42::testing::WriteWholeFile(path, text); }

// ---- Times and the token file's form ----------------------------------------------------------------

TEST(TokenTimeTest, RFC3339RoundTripsAndRefusals) {
  // The expected texts end in Z, so the process is pinned to UTC; tzset makes the C library take
  // up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // A default WallTime is the first instant of year 1, not the Unix epoch, which has to be written
  // as {0, 0}. Fractions lose their trailing zeros: 500000000 nanoseconds become ".5", while
  // 123456789 needs all nine digits, and a whole second has no fraction at all.
  const std::pair<const char*, WallTime> good[] = {
      {"0001-01-01T00:00:00Z", WallTime{}},
      {"1970-01-01T00:00:00Z", WallTime{0, 0}},
      {"2026-12-15T09:29:55.5Z", WallTime{1797326995, 500000000}},
      {"2026-12-15T09:29:55.123456789Z", WallTime{1797326995, 123456789}},
      {"9999-12-31T23:59:59Z", WallTime{253402300799, 0}},
  };
  // Each pair is checked in both directions, so a text that parses but would be written
  // differently fails here.
  for (const auto& [text, t] : good) {
    EXPECT_EQ(support::FormatRFC3339Nano(t), text);
    std::optional<WallTime> parsed = support::ParseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // The form without a fraction cuts it off and does not round: 999999999 nanoseconds past :55
  // still give :55.
  EXPECT_EQ(support::FormatRFC3339(WallTime{1797326995, 999999999}), "2026-12-15T09:29:55Z");
  // Offsets are read; the same instant in other zones.
  EXPECT_EQ(support::ParseRFC3339("2026-12-15T10:29:55.5+01:00"), (WallTime{1797326995, 500000000}));
  // An offset west of Greenwich is added to reach UTC: 04:59:55 plus 4:30 is 09:29:55, the same
  // second as above.
  EXPECT_EQ(support::ParseRFC3339("2026-12-15T04:59:55-04:30"), (WallTime{1797326995, 0}));
  // Parsing is strict about form and calendar: no date alone, no missing zone, no thirteenth
  // month, no 30 February, no hour 24, no empty fraction and no more than nine fraction digits, no
  // offset without its colon, no text after the zone and no blank in place of the T.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T09:29:55", "2026-13-15T09:29:55Z", "2026-02-30T09:29:55Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T09:29:55.Z", "2026-12-15T09:29:55.1234567891Z",
                          "2026-12-15T09:29:55+0100", "2026-12-15T09:29:55Zx", "2026-12-15 09:29:55Z",
                          // Instants outside years 1..9999 could not be written back.
                          "0000-12-31T23:59:59Z", "0001-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(support::ParseRFC3339(bad)) << bad;
  }
}

TEST(TokenDatabaseTest, WrittenFormAndReadBack) {
  setenv("TZ", "UTC", 1);
  tzset();
  TokenDatabase db;
  ServerRegistration& proofServer = db.Servers["s1"];
  proofServer.ServerID = "s1";
  proofServer.Fingerprint = "a-b-c-d";
  proofServer.DilithiumPublic = std::vector<std::uint8_t>{1, 2, 3};
  // The byte 0xff encodes to "/w==", which shows that the standard Base64 alphabet and its padding
  // are used.
  proofServer.Pepper = std::vector<std::uint8_t>{0xff};
  proofServer.RegisteredAt = WallTime{1797326995, 120000000};
  // Registered from a secret: public keys absent, private material empty, no name.
  ServerRegistration& secretServer = db.Servers["s2"];
  secretServer.ServerID = "s2";
  // An empty vector is not the same as an unset one: it is written as "" while the unset public
  // key becomes null, and reading the text back must keep the two apart.
  secretServer.DilithiumPrivate = std::vector<std::uint8_t>();
  db.BootstrapTokens["s1"] = BootstrapTokenInfo{"tok", WallTime{1797326995, 0}};
  const std::string text = db.ToJSON();
  // Line breaks, indentation and the order of the fields are part of the expected text, so moving
  // or renaming a field fails here even where the JSON would still mean the same.
  EXPECT_NE(text.find("{\n  \"servers\": {\n    \"s1\": {\n      \"server_id\": \"s1\",\n      \"fingerprint\": \"a-b-c-d\",\n"
                      "      \"dilithium_public\": \"AQID\",\n      \"dilithium_private\": null,"),
            std::string::npos)
      << text;
  // LastSeen was not set, so it is written as the year 1 time and not left out. The 120000000
  // nanoseconds of the registration time shorten to ".12".
  EXPECT_NE(text.find("\"pepper\": \"/w==\",\n      \"master_mnemonic\": \"\",\n      \"registered_at\": "
                      "\"2026-12-15T09:29:55.12Z\",\n      \"last_seen\": \"0001-01-01T00:00:00Z\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"dilithium_private\": \"\","), std::string::npos) << text;
  // The line break straight after the value, with no comma between, shows that this field closes
  // the record.
  EXPECT_NE(text.find("\"token_expires_at\": \"0001-01-01T00:00:00Z\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("device_name"), std::string::npos);  // empty: left out
  // The search includes the closing quote and colon, so the top-level key "bootstrap_tokens",
  // which is present, does not match.
  EXPECT_EQ(text.find("bootstrap_token\":"), std::string::npos);
  EXPECT_NE(text.find("\"bootstrap_tokens\": {\n    \"s1\": {\n      \"Token\": \"tok\",\n      \"ExpiresAt\": "
                      "\"2026-12-15T09:29:55Z\"\n    }\n  }\n}"),
            std::string::npos)
      << text;

  support::Result<TokenDatabase> back = DecodeTokenDatabase(text);
  ASSERT_TRUE(back) << back.error().message();
  // Encoding the decoded records again and comparing the whole text covers every written field at
  // once; the two checks after it pin down null against empty.
  EXPECT_EQ(back->ToJSON(), text);
  EXPECT_FALSE(back->Servers["s2"].DilithiumPublic);
  EXPECT_TRUE(back->Servers["s2"].DilithiumPrivate && back->Servers["s2"].DilithiumPrivate->empty());
}

TEST(TokenDatabaseTest, UnknownKeysLoadAndDamagedFilesFail) {
  // Unknown keys are passed over at each level: in a server's record, in a token's record and
  // beside the two maps, whether the value is a number, a flag or a nested array.
  support::Result<TokenDatabase> extra = DecodeTokenDatabase(
      R"({"servers":{"s":{"server_id":"s","new_field":[1,{"x":2}],"last_seen":"2026-01-02T03:04:05+02:00"}},)"
      R"("bootstrap_tokens":{"s":{"Token":"t","ExpiresAt":"2027-01-01T00:00:00Z","Extra":true}},"version":3})");
  ASSERT_TRUE(extra) << extra.error().message();
  // The offset is taken off: 03:04:05 at +02:00 is 01:04:05 UTC on the same day, which is second
  // 1767315845.
  EXPECT_EQ(extra->Servers.at("s").LastSeen.seconds, 1767315845);
  EXPECT_EQ(extra->BootstrapTokens.at("s").Token, "t");
  // One bad record makes the whole decoding fail, not just that record. The last text is valid
  // JSON, but an array where an object belongs.
  const char* damaged[] = {
      R"({"servers":{"s":{"server_id":"s")",                  // truncated
      R"({"servers":{"s":{"registered_at":"yesterday"}}})",   // not a time
      R"({"servers":{"s":{"pepper":"!!"}}})",                 // not Base64
      R"({"servers":{"s":7}})",                               // not a record
      R"([])",
  };
  for (const char* text : damaged) EXPECT_FALSE(DecodeTokenDatabase(text)) << text;
}

TEST(TokenStoreTest, LoadReportsAndSetsADamagedFileAside) {
  // The stores here use a relative path, data/orv42/tokens.json, and the test looks for the same
  // file under the scratch directory, so that directory has to be in place before the first store
  // is made.
  ScratchDir dir;
  const fs::path file = dir.path() / "data/orv42/tokens.json";
  {
    // No file: silent, empty.
    orv42::testing::CaptureFd err(2);
    TokenStore store;
    store.loadTokens();
    EXPECT_EQ(err.Finish(), "");
    EXPECT_TRUE(store.List().empty());
  }
  const std::string truncated = "{\n  \"servers\": {\n    \"s\": {";
  writeFile(file, truncated);
  {
    orv42::testing::CaptureFd err(2);
    TokenStore store;
    store.loadTokens();
    WallTime expires;
    // This first change brings on the save that has to put the damaged file out of the way, so its
    // content is kept and not overwritten by the new one.
    EXPECT_EQ(store.StoreToken("s9", kToken, {.operatorCall = false, .client = "10.0.0.1", .clientQuota = 100}, &expires),
              TokenStore::Store::Ok);
    const std::string log = err.Finish();
    EXPECT_NE(log.find("Warning: Failed to parse tokens: invalid JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("⚠️ Moved the unreadable token file aside to data/orv42/tokens.json.corrupt-"), std::string::npos)
        << log;
  }
  std::vector<fs::path> aside;
  // The name ends in a part the test does not know beforehand, so the directory is searched by
  // prefix; exactly one match also shows that the file was not set aside twice.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("tokens.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), truncated);
  struct stat st {};
  // Asserted, because the mode checked next would mean nothing if the call had failed. The file
  // holds tokens and private keys, so only its owner may read or write it.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    orv42::testing::CaptureFd err(2);
    TokenStore store;
    store.loadTokens();
    EXPECT_NE(err.Finish().find("✅ Loaded 0 servers and 1 tokens from disk"), std::string::npos);
    // Loaded tokens count as claimed.
    EXPECT_EQ(store.ReadToken("s9", true).status, TokenStore::Read::Claimed);
    // The second argument tells whether the read is a claim. A read that claims is turned away
    // with Claimed, while one that does not still gets the value, however often it asks.
    EXPECT_EQ(store.ReadToken("s9", false).token, kToken);
  }
  // A symbolic link in the file's place is not followed when reading, and a save replaces the link
  // itself: its target is never written.
  const fs::path target = dir.path() / "elsewhere.json";
  writeFile(target, "not ours");
  // The regular file has to go first, since a symbolic link cannot be created over an existing
  // name.
  fs::remove(file);
  fs::create_symlink(target, file);
  {
    orv42::testing::CaptureFd err(2);
    TokenStore store;
    store.loadTokens();
    // The load failed, so the store starts empty, and a save must still succeed. The failed load
    // is only warned about and does not show up in lastSaveError.
    EXPECT_TRUE(store.saveTokens());
    const std::string log = err.Finish();
    EXPECT_NE(log.find("Warning: Failed to load tokens: open data/orv42/tokens.json"), std::string::npos) << log;
    EXPECT_EQ(store.lastSaveError(), "");
  }
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(readFile(target), "not ours");
  // What replaced the link is a complete token file that can be read back, not an empty one.
  EXPECT_TRUE(DecodeTokenDatabase(readFile(file)));

  // A FIFO in the file's place neither blocks the start nor stays: it is moved aside at the first
  // save like an unreadable file.
  fs::remove(file);
  // Opening a FIFO to read blocks until somebody opens it to write, so a plain open in loadTokens
  // would hang this test for good.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  {
    orv42::testing::CaptureFd err(2);
    TokenStore store;
    store.loadTokens();
    EXPECT_TRUE(store.saveTokens());
    const std::string log = err.Finish();
    EXPECT_NE(log.find("Warning: Failed to load tokens: open data/orv42/tokens.json: not a regular file"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(TokenStoreTest, AFailedSaveIsReportedAndRetried) {
  ScratchDir dir;
  TokenStore store;
  // Loaded before the obstacle is put in place, so the load finds nothing to complain about and
  // the failure below belongs to the save alone.
  store.loadTokens();
  // A directory where the data directory belongs: no save can succeed.
  writeFile(dir.path() / "data/orv42", "a file where the directory belongs");
  orv42::testing::CaptureFd err(2);
  WallTime expires;
  const TokenStore::Storer operatorCall{.operatorCall = true};
  // SaveFailed speaks of the disk only. The token is already held in memory, which is why s1 is
  // found in the file after the later save for s2.
  EXPECT_EQ(store.StoreToken("s1", kToken, operatorCall, &expires), TokenStore::Store::SaveFailed);
  EXPECT_NE(store.lastSaveError(), "");
  // The change stands in memory, and the next save that succeeds writes it.
  fs::remove(dir.path() / "data/orv42");
  EXPECT_EQ(store.StoreToken("s2", kToken, operatorCall, &expires), TokenStore::Store::Ok);
  // A save that succeeds clears the recorded error; otherwise an old failure would go on being
  // reported.
  EXPECT_EQ(store.lastSaveError(), "");
  (void)err.Finish();
  // A second store reads only what is on disk, so finding both tokens shows that the one save
  // wrote s1 along with s2.
  TokenStore reread;
  reread.loadTokens();
  EXPECT_EQ(reread.ReadToken("s1", false).status, TokenStore::Read::Ok);
  EXPECT_EQ(reread.ReadToken("s2", false).status, TokenStore::Read::Ok);
}

TEST(TokenStoreTest, ConcurrentChangesShareSavesAndEachIsOnDiskWhenConfirmed) {
  ScratchDir dir;
  TokenStore store;
  store.loadTokens();
  // Eight threads of 25 changes make 200 in all, enough for some to arrive while another thread's
  // save is running.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing it while the
    // threads run. Failures are only counted here and checked once all threads have been joined.
    threads.emplace_back([&store, &failed, t] {
      WallTime expires;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = joined({"s", std::to_string(t), "-", std::to_string(i)});
        if (store.StoreToken(id, kToken, {.operatorCall = true}, &expires) != TokenStore::Store::Ok) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // StoreToken returns Ok only when the change is on disk, so none may have failed. Fewer than 200
  // completed saves then means that at least one save carried the changes of several callers.
  EXPECT_EQ(failed.load(), 0);
  // Changes that arrived while a save ran were written together by the next one.
  EXPECT_LT(store.savesCompleted(), static_cast<std::uint64_t>(kThreads * kEach));
  // Read back by a fresh store, so an ID that was confirmed but left out of a shared save would be
  // missing here.
  TokenStore reread;
  reread.loadTokens();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(reread.ReadToken(joined({"s", std::to_string(t), "-", std::to_string(i)}), false).status,
                TokenStore::Read::Ok);
    }
  }
}

TEST(TokenStoreTest, TheStoreWritesExactlyTheFilesFormat) {
  ScratchDir dir;
  TokenStore store;
  store.loadTokens();
  const std::string path = "data/orv42/tokens.json";
  // Empty maps, then records with keys, odd IDs and unregistered tokens.
  ASSERT_TRUE(store.saveTokens());
  // An empty store still writes both maps, byte for byte as a default TokenDatabase encodes
  // itself.
  EXPECT_EQ(readFile(path), TokenDatabase{}.ToJSON());
  ServerRegistration reg;
  // The angle brackets, and the quotes in the loose token's ID below, are characters on which two
  // JSON writers may differ in their escaping. Both end up as map keys.
  reg.ServerID = "srv-<1>";
  reg.Fingerprint = "a-b-c-d";
  // Neither length divides by three: 40 bytes leave one over and 32 leave two, so both kinds of
  // Base64 padding occur.
  reg.DilithiumPublic = std::vector<std::uint8_t>(40, 7);
  reg.Ed25519Private = std::vector<std::uint8_t>(32, 9);
  reg.BootstrapToken = kToken;
  ASSERT_TRUE(store.Register(reg));
  WallTime expires;
  ASSERT_EQ(store.StoreToken("loose \"one\"", kToken, {.operatorCall = true}, &expires), TokenStore::Store::Ok);
  const std::string written = readFile(path);
  support::Result<TokenDatabase> decoded = DecodeTokenDatabase(written);
  ASSERT_TRUE(decoded);
  // The store's output is decoded and encoded again by TokenDatabase. Equal text shows that the
  // store and ToJSON agree on order, spacing and escaping, so a change to one has to be made to
  // the other.
  EXPECT_EQ(written, decoded->ToJSON());
  EXPECT_EQ(decoded->Servers.size(), 1u);
  // One registration and one loose token give two entries: Register also files the registration's
  // own bootstrap token in the token map.
  EXPECT_EQ(decoded->BootstrapTokens.size(), 2u);
}

TEST(TokenStoreTest, HeartbeatTimesWaitForTheNextSaveOrAFlush) {
  ScratchDir dir;
  // The store reads this variable through the lambda each time it wants the hour, so moving it
  // moves the store's time. It has to be declared before the store that refers to it.
  WallTime now{1797326995, 0};
  TokenStore store("data/orv42/tokens.json", [&now] { return now; });
  store.loadTokens();
  ServerRegistration reg;
  reg.ServerID = "srv";
  reg.RegisteredAt = reg.LastSeen = now;
  reg.ExpiresAt = now.Plus(kRegistrationLifetime);
  ASSERT_TRUE(store.Register(reg));
  // Taken after the registration, which is itself saved, so that any save counted from here on
  // could only come from the heartbeat.
  const std::uint64_t saves = store.savesCompleted();
  const std::string before = readFile("data/orv42/tokens.json");
  now = now.Plus(std::chrono::seconds(60));
  WallTime expires;
  ASSERT_TRUE(store.Heartbeat("srv", &expires));
  // The new expiry counts from the moment of the heartbeat, not from the old expiry, so early
  // heartbeats do not add up to a longer life.
  EXPECT_EQ(expires.seconds, now.Plus(kRegistrationLifetime).seconds);
  // Answered at once: nothing was written for it.
  EXPECT_EQ(store.savesCompleted(), saves);
  EXPECT_EQ(readFile("data/orv42/tokens.json"), before);
  // The next save (or a flush) carries the new times.
  ASSERT_TRUE(store.Flush());
  TokenStore reread;
  reread.loadTokens();
  const std::vector<ServerRegistration> listed = reread.List();
  // Asserted before the first element is used. The last-seen time is the one the heartbeat set 60
  // seconds later, which only the flush can have written.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LastSeen.seconds, now.seconds);
  // An unknown ID is refused and not registered on the way.
  EXPECT_FALSE(store.Heartbeat("nobody", &expires));
}

TEST(TokenStoreTest, RemoveForgetsTheServerAndItsTokenOnDisk) {
  ScratchDir dir;
  TokenStore store;
  store.loadTokens();
  ServerRegistration reg;
  reg.ServerID = "srv";
  reg.BootstrapToken = kToken;
  ASSERT_TRUE(store.Register(reg));
  WallTime expires;
  // A quota of one makes the place countable: loose-2 from the same client can only be accepted
  // below if removing loose gave its place back.
  ASSERT_EQ(store.StoreToken("loose", kToken, {.client = "10.0.0.1", .clientQuota = 1}, &expires),
            TokenStore::Store::Ok);
  EXPECT_EQ(store.Remove("srv"), TokenStore::Removal::Ok);
  // The first removal left nothing behind under this ID, so repeating it finds no server rather
  // than succeeding again.
  EXPECT_EQ(store.Remove("srv"), TokenStore::Removal::NoServer);
  // A token stored for an ID nobody registered goes too, and gives its client's place back.
  EXPECT_EQ(store.Remove("loose"), TokenStore::Removal::Ok);
  EXPECT_EQ(store.StoreToken("loose-2", kToken, {.client = "10.0.0.1", .clientQuota = 1}, &expires),
            TokenStore::Store::Ok);
  EXPECT_EQ(store.Remove("nobody"), TokenStore::Removal::NoServer);
  // Both removals must have reached the disk, so they are looked up by a store that has only the
  // file to go by.
  TokenStore reread;
  reread.loadTokens();
  EXPECT_EQ(reread.ReadToken("srv", false).status, TokenStore::Read::NoServer);
  EXPECT_EQ(reread.ReadToken("loose", false).status, TokenStore::Read::NoServer);
  EXPECT_TRUE(reread.List().empty());

  // A removal whose save fails is reported; it stands in memory and the next save writes it.
  ASSERT_TRUE(store.Register(reg));
  fs::remove_all(dir.path() / "data/orv42");
  writeFile(dir.path() / "data/orv42", "a file where the directory belongs");
  orv42::testing::CaptureFd err(2);
  // The obstacle is a plain file where the directory belongs, so the save cannot create its file.
  // The caller learns that, yet the next check finds the server already gone from memory.
  EXPECT_EQ(store.Remove("srv"), TokenStore::Removal::SaveFailed);
  EXPECT_EQ(store.ReadToken("srv", false).status, TokenStore::Read::NoServer);
  fs::remove(dir.path() / "data/orv42");
  EXPECT_TRUE(store.saveTokens());
  (void)err.Finish();
  TokenStore after;
  after.loadTokens();
  EXPECT_EQ(after.ReadToken("srv", false).status, TokenStore::Read::NoServer);
  // The registration is gone while the other client token survived the same sequence: the store
  // rewrites the whole file from memory, so deleting the directory lost nothing that it still
  // held.
  EXPECT_EQ(after.ReadToken("loose-2", false).status, TokenStore::Read::Ok);
}

TEST(TokenStoreTest, UnregisteredTokensAreCappedInAllAndPerClient) {
  ScratchDir dir;
  TokenStore store;
  store.loadTokens();
  WallTime expires;
  const TokenStore::Storer a{.client = "10.0.0.1", .clientQuota = 2};
  const TokenStore::Storer b{.client = "10.0.0.2", .clientQuota = 2};
  EXPECT_EQ(store.StoreToken("a1", kToken, a, &expires), TokenStore::Store::Ok);
  EXPECT_EQ(store.StoreToken("a2", kToken, a, &expires), TokenStore::Store::Ok);
  // The client holds two of its two places, and this ID is new. Storing again under an ID it
  // already has is judged differently, as the next check on a2 shows.
  EXPECT_EQ(store.StoreToken("a3", kToken, a, &expires), TokenStore::Store::ClientQuota);
  // Its token starts claimed (it knows it): not even its setter replaces it without the access token.
  // Another client has places of its own.
  EXPECT_EQ(store.StoreToken("a2", kToken, a, &expires), TokenStore::Store::Claimed);
  EXPECT_EQ(store.StoreToken("b1", kToken, b, &expires), TokenStore::Store::Ok);
  // The operator is not counted.
  EXPECT_EQ(store.StoreToken("op", kToken, {.operatorCall = true}, &expires), TokenStore::Store::Ok);
  // In all at most kMaxUnregisteredTokens, whoever asks.
  std::size_t stored = 4;  // a1, a2, b1 and op
  // Both counters go up together: i makes new IDs and clients, stored tracks the total. Each
  // client stores one token, below its quota of two, so only the total can stop the loop's
  // successors. The address parts stay under 200, as i = 450 gives 10.1.2.50.
  for (int i = 0; stored < TokenStore::kMaxUnregisteredTokens; ++i, ++stored) {
    const TokenStore::Storer many{.client = joined({"10.1.", std::to_string(i / 200), ".", std::to_string(i % 200)}),
                                  .clientQuota = 2};
    ASSERT_EQ(store.StoreToken(joined({"m", std::to_string(i)}), kToken, many, &expires), TokenStore::Store::Ok) << i;
  }
  // This client has stored nothing, so its own quota cannot be the reason for the refusal; the
  // answer names the total instead.
  EXPECT_EQ(store.StoreToken("one-more", kToken, {.client = "10.9.9.9", .clientQuota = 2}, &expires),
            TokenStore::Store::TooManyUnregistered);
  // The same ID goes through for the operator, who is let in even when the total is reached.
  EXPECT_EQ(store.StoreToken("one-more", kToken, {.operatorCall = true}, &expires), TokenStore::Store::Ok);
}

// ---- Routes ---------------------------------------------------------------------------------------------

// A service in process with a manual clock, its own token file, and the registration template.
class SetupService {
 public:
  explicit SetupService(ServerOptions options = {}) {
    // The pages are read from the source tree, so the page tests check the real templates and fail
    // when the texts they look for are changed there.
    for (const char* name : {"register-identity.html", "register-server.html", "verify.html"}) {
      m_files[name] = readFile(fs::path(ORV42_SOURCE_DIR) / "cmd/orv42/frontend" / name);
    }
    FileSet set;
    for (const auto& [name, text] : m_files) set[name] = text;
    // Only these three options are replaced; lifetimes and the like stay as the test passed them.
    // The clock and the store belong to this object, so a test can move time and look into the
    // store behind the server's back.
    options.clock = &clock;
    options.tokens = &tokens;
    options.work = WorkQueue::Size{.threads = 2, .capacity = 8};
    server = std::make_unique<Server>(std::move(set), false, logger, options);
    server->SetToken(kToken);
    // The address set here comes back in the register_url of a set-up, which a test compares in
    // full.
    server->SetListenAddr("127.0.0.1:9990");
  }

  // Passes one request through the server and returns only when it is answered. A poll may wait on
  // the manual clock, so tests that want to act meanwhile run the call on another thread. The Host
  // header is added last, and the client's address is whatever the remote member holds at that
  // moment.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.target = target;
    EXPECT_TRUE(ParseTarget(target, r.path, r.rawQuery));
    r.headers = std::move(headers);
    r.headers.emplace_back("Host", "127.0.0.1:9990");
    r.remoteAddr = remote;
    r.body.assign(body);
    return server->Serve(r);
  }
  std::string field(const Response& r, const std::string& key) {
    // If the body does not decode, the test is marked failed and the value comes back empty, so
    // the caller goes on with an empty code or token.
    std::string value;
    EXPECT_TRUE(support::DecodeJSONObject(r.body, {{key, &value}})) << r.body;
    return value;
  }
  std::string setup() {
    Response r = call("POST", "/api/server/setup", R"({"server_id":"ignored","address":"10.0.0.5:7000"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return field(r, "code");
  }

  // The order of the members matters, since they are destroyed from last to first: the server goes
  // before the logger, the store and the clock it was given, and the scratch directory goes last,
  // when nothing can write to it any more.
  ScratchDir dir;
  ManualClock clock;
  std::string remote = "127.0.0.1:5555";
  WallTime wallNow{1797326995, 0};
  // Expiry of tokens and registrations follows wallNow, while waits and pending codes follow the
  // manual clock. The two are moved apart from each other: advancing one leaves the other where it
  // was.
  TokenStore tokens{"data/orv42/tokens.json", [this] { return wallNow; }};
  audit::Logger logger{true};
  std::map<std::string, std::string> m_files;
  std::unique_ptr<Server> server;
};

std::string registerBody(const std::string& code, const std::string& type, std::int64_t index,
                         const std::string& proof = kProof) {
  // A server's number travels as device_id, a user's as identity_index. The values are pasted in
  // unescaped, so they must not contain quotes or backslashes.
  const std::string key = type == "server" ? "device_id" : "identity_index";
  return "{\"code\":\"" + code + "\",\"proof\":\"" + proof + "\",\"type\":\"" + type + "\",\"" + key +
         "\":" + std::to_string(index) + "}";
}

TEST(ServerSetupRoutesTest, RefusalsOfEveryRoute) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  const std::string guarded = std::string("?token=") + kToken;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // The bounds are tried from just outside: 0 and 1000 for users, 999 and 10000000 for devices. A
  // proof of 62 digits, one of 66 and one of 64 with a letter that is not hexadecimal all get the
  // same answer; only the log tells them apart. A type is compared exactly, so "User" is refused.
  const Case cases[] = {
      {"GET", "/api/server/setup", "", 405, "Method not allowed"},
      {"POST", "/api/server/setup", "{\"address\":7}", 400, "Invalid request"},
      {"POST", "/api/server/poll", "nope", 400, "Invalid request"},
      {"POST", "/api/server/poll", "{}", 400, "Code required"},
      {"GET", "/api/server/token", "", 400, "server_id required"},
      {"GET", "/api/server/token?server_id=nobody", "", 404, "Server not found"},
      {"POST", "/api/server/store-token", "[", 400, "Invalid request"},
      {"POST", "/api/server/store-token", R"({"server_id":"x"})", 400, "Server ID and token required"},
      {"PUT", "/api/server/bootstrap", "{}", 405, "Method not allowed"},
      {"POST", "/api/server/bootstrap", R"({"server_id":"x"})", 400, "Server ID and token required"},
      {"POST", "/api/server/bootstrap", R"({"server_id":"x","bootstrap_token":"t"})", 401, "Invalid token"},
      {"POST", "/api/server/heartbeat", R"({"server_id":""})", 404, "Server not found"},
      {"POST", "/api/server/heartbeat", R"({"server_id":1})", 400, "Invalid request"},
      {"GET", "/api/server/list", "", 401, "Unauthorized"},
      {"DELETE", "/api/server/approve", "", 400, "Use /api/identity/register for server registration"},
      {"POST", "/api/identity/register", registerBody("c", "server", 1000), 401, "Unauthorized"},
      {"GET", "/api/identity/register" + guarded, "", 405, "Method not allowed"},
      {"POST", "/api/identity/register" + guarded, "{\"type\":5}", 400, "Invalid request"},
      {"POST", "/api/identity/register" + guarded, "{\"type\":\"user\"}", 400, "Either proof or master_secret is required"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "user", 1, std::string(kProof).substr(2)), 400,
       "Invalid proof format - must be 32 bytes hex encoded"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "user", 1, std::string(kProof) + "00"), 400,
       "Invalid proof format - must be 32 bytes hex encoded"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "user", 1, "g" + std::string(kProof).substr(1)), 400,
       "Invalid proof format - must be 32 bytes hex encoded"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "User", 1), 400, "Type must be 'user' or 'server'"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "user", 0), 400, "User index must be between 1 and 999"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "user", 1000), 400,
       "User index must be between 1 and 999"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "server", 999), 400,
       "Device ID must be between 1000 and 9999999"},
      {"POST", "/api/identity/register" + guarded, registerBody("", "server", 10000000), 400,
       "Device ID must be between 1000 and 9999999"},
      {"POST", "/api/identity/register" + guarded, R"({"type":"server","device_id":1000,"master_secret":"correct horse battery"})",
       400, "server_id is required for server registration"},
      {"POST", "/api/identity/get" + guarded, "{}", 404, "Identity not found"},
      {"POST", "/api/identity/get", "{}", 401, "Unauthorized"},
      {"POST", "/api/identity/revoke" + guarded, "{}", 400, "Fingerprint required"},
      {"GET", "/api/identity/revoke" + guarded, R"({"fingerprint":"a-b-c"})", 404, "Identity not found"},
      {"POST", "/api/server/auth", R"({"fingerprint":"a"})", 400, "Server ID required"},
      {"POST", "/api/server/auth", R"({"server_id":"a"})", 400, "Fingerprint required"},
      {"POST", "/api/server/auth", R"({"server_id":"a","fingerprint":"x-y"})", 404, "Invalid server identity"},
      {"POST", "/api/user/auth", R"({"fingerprint":"a"})", 400, "Username required"},
      {"POST", "/api/user/auth", R"({"username":"a","fingerprint":"x-y"})", 404, "Invalid user identity"},
      {"GET", "/api/user/auth", "", 405, "Method not allowed"},
  };
  // Each refusal carries its reason in an "error" string; the expected texts are compared whole,
  // since callers see them as they stand.
  for (const Case& c : cases) {
    Response r = s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
    EXPECT_EQ(s.field(r, "error"), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // The list with nothing registered is null, not an empty array.
  Response list = s.call("GET", "/api/server/list" + guarded);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "null\n");
  const std::string log = err.Finish();
  // The answer says only "Invalid request"; which field was wrong and why is left to the log.
  EXPECT_NE(log.find("SERVER_SETUP_ERROR: Invalid request - field \"address\" must be a string"), std::string::npos) << log;
  EXPECT_NE(log.find("BOOTSTRAP_ERROR: No token found for server=x - ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid proof format - len=62, error=<nil>"), std::string::npos) << log;
  EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid proof format - len=64, error=invalid byte: U+0067 'g'"),
            std::string::npos)
      << log;
}

TEST(ServerSetupRoutesTest, SetupPollRegisterClaimBootstrap) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  Response setup = s.call("POST", "/api/server/setup", R"({"address":"10.0.0.5:7000"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string code = s.field(setup, "code");
  const std::string url = s.field(setup, "register_url");
  // Fixed at 64 characters before the code is built into the prefix that the URL is compared with.
  ASSERT_EQ(code.size(), 64u);
  // The token comes last in the link, so whatever follows this prefix is the registration token.
  // The ID reads "pending", because the server's real ID is only known after the registration.
  const std::string prefix = "http://127.0.0.1:9990/register-identity?code=" + code + "&type=server&id=pending&token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string registrationToken = url.substr(prefix.size());
  EXPECT_EQ(registrationToken.size(), 64u);
  EXPECT_NE(registrationToken, kToken);  // never the access token
  EXPECT_NE(setup.body.find("\"expires_in\":86400"), std::string::npos);

  // A poll waits; the registration arriving meanwhile answers it at once with the public parts.
  auto poll = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", "{\"code\":\"" + code + "\"}"); });
  // The code's deadline and the poll's wait.
  orv42::testing::WaitUntil([&] { return s.clock.pending() >= 2; }, "the poll to start waiting");
  // The registration token works for its own code only, and for nothing else.
  EXPECT_EQ(s.call("POST", "/api/identity/register?token=" + registrationToken, registerBody("other", "server", 1000)).status,
            401);
  // The poll is still waiting while these attempts are refused, and the registration after them
  // succeeds, so a refused attempt neither spends the token nor ends the set-up.
  EXPECT_EQ(s.call("POST", "/api/identity/get?token=" + registrationToken, "{}").status, 401);
  EXPECT_EQ(s.call("POST", "/api/identity/register?token=" + registrationToken, registerBody(code, "user", 1)).status, 401);
  Response reg = s.call("POST", "/api/identity/register?token=" + registrationToken, registerBody(code, "server", 1000));
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_NE(reg.body.find("\"index\":1000,\"device_id\":1000,\"device_name\":\"business-antique.attack-bean.duvo\","
                          "\"fingerprint\":\"absorb-buyer-bulb-bench\""),
            std::string::npos)
      << reg.body;
  // The poll was already waiting, so it returns without the clock being moved.
  Response result = poll.get();
  ASSERT_EQ(result.status, 200);
  EXPECT_TRUE(result.body.starts_with(std::string("{\"success\":true,\"server_id\":\"") + kServerID +
                                      "\",\"fingerprint\":\"absorb-buyer-bulb-bench\",\"device_name\":"))
      << result.body;
  // The poller gets the public keys only. The private parts are null here and are handed out by
  // the bootstrap route, against the bootstrap token.
  EXPECT_NE(result.body.find("\"ed25519_public\":\"sP6AYap9un4g8sbJrLr05O6LY5U+JPiHqpiLy9FpmPI=\",\"dilithium_private\":null,"
                             "\"ed25519_private\":null,\"pepper\":null,\"master_mnemonic\":\"\"}"),
            std::string::npos)
      << result.body.substr(result.body.size() - 200);
  // The poll that took the result removed the code.
  EXPECT_EQ(s.call("POST", "/api/server/poll", "{\"code\":\"" + code + "\"}").body, R"({"status":"not_found"})" "\n");

  // The token goes to its first unauthenticated reader; after that only the operator reads it.
  const std::string tokenTarget = std::string("/api/server/token?server_id=") + kServerID;
  // Sent without the access token, so this read claims the bootstrap token. The next one without
  // it gets 410, while the read with the header still sees the same value.
  Response first = s.call("GET", tokenTarget);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string bootstrapToken = s.field(first, "bootstrap_token");
  // The token runs for 365 days from the fixed wall time of 2026-12-15T09:29:55Z.
  EXPECT_EQ(s.field(first, "expires_at"), "2027-12-15T09:29:55Z");
  Response second = s.call("GET", tokenTarget);
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.body, R"({"error":"Bootstrap token already issued"})" "\n");
  EXPECT_EQ(s.field(s.call("GET", tokenTarget, "", {{"X-Access-Token", kToken}}), "bootstrap_token"), bootstrapToken);
  // A claimed token cannot be replaced from outside either, or a later caller could put its own
  // value in place of the one already handed out.
  Response replace = s.call("POST", "/api/server/store-token",
                            std::string(R"({"server_id":")") + kServerID + R"(","bootstrap_token":"mine"})");
  EXPECT_EQ(replace.status, 403);
  EXPECT_EQ(replace.body, R"({"error":"Token already issued"})" "\n");

  // Bootstrap: the private parts the engine derives; twice works; the registration moves forward.
  s.wallNow = s.wallNow.Plus(3600s);
  const std::string bootBody = std::string(R"({"server_id":")") + kServerID + R"(","bootstrap_token":")" + bootstrapToken + "\"}";
  // Bootstrapping does not use the token up, so the second round must give the same answer as the
  // first.
  for (int i = 0; i < 2; ++i) {
    Response boot = s.call("POST", "/api/server/bootstrap", bootBody);
    ASSERT_EQ(boot.status, 200) << boot.body;
    EXPECT_NE(boot.body.find("\"ed25519_private\":\"Yg1q/jRkwFi1VCmZZWCslnMAXYeBsf10ynP5faZpAxOw/oBhqn26fiDyxsms"),
              std::string::npos);
    // created_at stays at the time of registration, while the expiry is moved: 1797326995 plus the
    // hour passed plus 86400 gives 1797416995, a day from this bootstrap.
    EXPECT_NE(boot.body.find("\"users\":{},\"word_counts\":{},\"user_knock_words\":{},\"created_at\":1797326995,"
                             "\"expires_at\":1797416995}"),
              std::string::npos)
        << boot.body.substr(boot.body.size() - 200);
  }
  // Wall time has not moved since the bootstrap, so the heartbeat arrives at the same expiry, an
  // hour and a day after the registration.
  Response beat = s.call("POST", "/api/server/heartbeat", std::string(R"({"server_id":")") + kServerID + "\"}");
  EXPECT_EQ(beat.body, R"({"status":"ok","expires_at":"2026-12-16T10:29:55Z"})" "\n");

  // The file holds the registration with its private keys, mode 0600.
  support::Result<TokenDatabase> file = DecodeTokenDatabase(readFile(s.dir.path() / "data/orv42/tokens.json"));
  ASSERT_TRUE(file);
  // The bootstrap token is kept twice, in the registration and in the token map. That is why the
  // token route can still find it after the expired entry has been removed from the map.
  EXPECT_EQ(file->Servers.at(kServerID).BootstrapToken, bootstrapToken);
  EXPECT_EQ(file->Servers.at(kServerID).Ed25519Private->size(), 64u);
  EXPECT_EQ(file->BootstrapTokens.at(kServerID).Token, bootstrapToken);
  struct stat st {};
  ASSERT_EQ(::stat((s.dir.path() / "data/orv42/tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory is closed to other users as well, with search permission for its owner, without
  // whom the file inside could not be opened.
  ASSERT_EQ(::stat((s.dir.path() / "data/orv42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A token past its expiry: "Token expired" once (it is removed), then "Invalid token"; the
  // registration's copy is still what the token route falls back to.
  s.wallNow = s.wallNow.Plus(kBootstrapTokenLifetime);
  EXPECT_EQ(s.call("POST", "/api/server/bootstrap", bootBody).body, R"({"error":"Token expired"})" "\n");
  EXPECT_EQ(s.call("POST", "/api/server/bootstrap", bootBody).body, R"({"error":"Invalid token"})" "\n");
  EXPECT_EQ(s.field(s.call("GET", tokenTarget, "", {{"X-Access-Token", kToken}}), "bootstrap_token"), bootstrapToken);

  const std::string log = err.Finish();
  // Bearer values never reach a log: a short tag of the code stands in for it.
  EXPECT_NE(log.find("SERVER_SETUP_INIT: Server setup initiated code=" + BearerTag(code) + " - client=127.0.0.1"),
            std::string::npos)
      << log;
  // The raw code is searched for in everything captured since the start of the test, so a line
  // from any step that printed it would fail here; the two tokens are checked alike.
  EXPECT_EQ(log.find(code), std::string::npos) << "the setup code reached the log";
  EXPECT_EQ(log.find(registrationToken), std::string::npos) << "the registration token reached the log";
  EXPECT_EQ(log.find(bootstrapToken), std::string::npos) << "the bootstrap token reached the log";
  EXPECT_NE(log.find("SERVER_APPROVE_SUCCESS: Server approved via identity registration - sent to poller - server=" +
                     std::string(kServerID) + ", code=" + BearerTag(code)),
            std::string::npos);
  EXPECT_NE(log.find("BOOTSTRAP_ERROR: Token expired for server=" + std::string(kServerID) + " - ERROR"), std::string::npos);
}

TEST(ServerSetupRoutesTest, TheOperatorRemovesAServer) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  const std::string guarded = std::string("?token=") + kToken;
  // The operator registers without a set-up code, so no poll and no registration token are needed
  // to get a server to remove.
  ASSERT_EQ(s.call("POST", "/api/identity/register" + guarded, registerBody("", "server", 1000)).status, 200);
  const std::string bootstrapToken =
      s.field(s.call("GET", std::string("/api/server/token?server_id=") + kServerID), "bootstrap_token");
  const std::string removeBody = std::string(R"({"server_id":")") + kServerID + "\"}";
  const std::string bootBody =
      std::string(R"({"server_id":")") + kServerID + R"(","bootstrap_token":")" + bootstrapToken + "\"}";
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string reply;
  };
  // Each row is wrong in one respect and leaves the server registered: no valid access token, a
  // wrong method, a body that does not decode, an ID that is missing, or an ID that nobody
  // registered. A number for the ID is an invalid request, not an unknown server.
  const Case refusals[] = {
      {"POST", "/api/server/remove", removeBody, 401, R"({"error":"Unauthorized"})"},
      {"POST", "/api/server/remove?token=" + std::string(64, '0'), removeBody, 401, R"({"error":"Unauthorized"})"},
      {"GET", "/api/server/remove" + guarded, removeBody, 405, R"({"error":"Method not allowed"})"},
      {"POST", "/api/server/remove" + guarded, "{", 400, R"({"error":"Invalid request"})"},
      {"POST", "/api/server/remove" + guarded, R"({"server_id":7})", 400, R"({"error":"Invalid request"})"},
      {"POST", "/api/server/remove" + guarded, "{}", 400, R"({"error":"Server ID required"})"},
      {"POST", "/api/server/remove" + guarded, R"({"server_id":"nobody"})", 404, R"({"error":"Server not found"})"},
  };
  for (const Case& c : refusals) {
    Response r = s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // The whole body is compared, including the line break that ends each JSON reply.
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.target << " " << c.body;
  }
  // Nothing was removed by a refusal.
  ASSERT_EQ(s.call("POST", "/api/server/bootstrap", bootBody).status, 200);

  // The header carries the access token as well as the query does.
  Response removed = s.call("POST", "/api/server/remove", removeBody, {{"X-Access-Token", kToken}});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, std::string(R"({"success":true})") + "\n");
  // Gone from the file before the answer, and with it the bootstrap token.
  support::Result<TokenDatabase> file = DecodeTokenDatabase(readFile(s.dir.path() / "data/orv42/tokens.json"));
  // Read from the file directly and not through the store, so a removal that had only reached
  // memory would be caught.
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Servers.contains(kServerID));
  EXPECT_FALSE(file->BootstrapTokens.contains(kServerID));
  // With the token gone, the bootstrap answers as it does for a server that was never known, and
  // gives no hint of the removal.
  EXPECT_EQ(s.call("POST", "/api/server/bootstrap", bootBody).body, std::string(R"({"error":"Invalid token"})") + "\n");
  // The removal body is used again, because a heartbeat also needs nothing but the server_id.
  EXPECT_EQ(s.call("POST", "/api/server/heartbeat", removeBody).status, 404);
  EXPECT_EQ(s.call("POST", "/api/server/remove" + guarded, removeBody).status, 404);

  // A removal whose save fails answers 500; it stands in memory.
  ASSERT_EQ(s.call("POST", "/api/identity/register" + guarded, registerBody("", "server", 1000)).status, 200);
  // The directory is replaced by a plain file, so the save the removal asks for has nowhere to go.
  fs::remove_all(s.dir.path() / "data/orv42");
  writeFile(s.dir.path() / "data/orv42", "a file where the directory belongs");
  Response failed = s.call("POST", "/api/server/remove" + guarded, removeBody);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, std::string(R"({"error":"Could not save the token file"})") + "\n");
  // Even with the access token there is nothing to read any more, although the save failed: the
  // removal was not undone in memory.
  EXPECT_EQ(s.call("GET", std::string("/api/server/token?server_id=") + kServerID + "&token=" + kToken).status, 404);
  fs::remove(s.dir.path() / "data/orv42");
  // With the obstacle gone the store can save again, and this writes the state without the server.
  EXPECT_TRUE(s.tokens.saveTokens());

  const std::string log = err.Finish();
  EXPECT_NE(log.find("SERVER_REMOVED: Server registration and bootstrap token removed server=" +
                     std::string(kServerID) + " - INFO"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SERVER_REMOVE_ERROR: Server not found server=nobody - ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("SERVER_REMOVE_ERROR: Could not save the token file - server=" + std::string(kServerID)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(bootstrapToken), std::string::npos) << "the bootstrap token reached the log";
}

TEST(ServerSetupRoutesTest, PollWaitsLosesAndExpires) {
  // The 80 seconds are chosen to fit the steps: two full waits of 30 seconds leave 20, so the
  // third poll meets the expiry of the code before its own wait is over.
  SetupService s(ServerOptions{.setupLifetime = 80s});
  orv42::testing::CaptureFd err(2);
  const std::string code = s.setup();
  const std::string pollBody = "{\"code\":\"" + code + "\"}";
  const std::string guarded = std::string("?token=") + kToken;

  // Nothing arrives within the wait: "pending", and the code stays.
  auto poll = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", pollBody); });
  // Two timers, the code's deadline and the poll's wait, must be pending before time is moved. If
  // the clock advanced earlier, the poll would begin its 30 seconds after the jump and not be
  // answered by it.
  orv42::testing::WaitUntil([&] { return s.clock.pending() >= 2; }, "the first poll to start waiting");
  s.clock.Advance(30s);
  EXPECT_EQ(poll.get().body, R"({"status":"pending"})" "\n");

  // No poll armed: the registration stands but its result is lost.
  ASSERT_EQ(s.call("POST", "/api/identity/register" + guarded, registerBody(code, "server", 1000)).status, 200);
  // The result was offered while nobody waited, and it is not kept for later, so this poll runs
  // into its time limit like the first one.
  poll = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", pollBody); });
  orv42::testing::WaitUntil([&] { return s.clock.pending() >= 2; }, "the poll after the registration to start waiting");
  s.clock.Advance(30s);
  EXPECT_EQ(poll.get().body, R"({"status":"pending"})" "\n");

  // A poll still waiting when the code expires answers null; afterwards the code is unknown.
  poll = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", pollBody); });
  orv42::testing::WaitUntil([&] { return s.clock.pending() >= 2; }, "the poll before the expiry to start waiting");
  // The clock now stands at 30 + 30 + 25 = 85 seconds, past the 80 of the code but short of this
  // poll's own 30.
  s.clock.Advance(25s);
  Response expired = poll.get();
  // Expiry during a wait is no error status: the poller has to tell it from the body, which is
  // null and neither pending nor a result.
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body, "null\n");
  EXPECT_EQ(s.call("POST", "/api/server/poll", pollBody).body, R"({"status":"not_found"})" "\n");

  // A registration for a code that is gone still registers the server (and warns).
  EXPECT_EQ(s.call("POST", "/api/identity/register" + guarded, registerBody(code, "server", 1001)).status, 200);
  const std::string log = err.Finish();
  EXPECT_NE(log.find("⚠️ No channel for code " + BearerTag(code) + " - result will be lost"), std::string::npos);
  EXPECT_NE(log.find("⏱️ Poll timeout for code " + BearerTag(code)), std::string::npos);
  EXPECT_NE(log.find("SERVER_SETUP_EXPIRED: Server setup expired code=" + BearerTag(code) + " - INFO"), std::string::npos);
  // The messages above carry the short tag of the code, so the code itself must be nowhere in the
  // captured output.
  EXPECT_EQ(log.find(code), std::string::npos) << "the setup code reached the log";
  EXPECT_NE(log.find("SERVER_APPROVE_WARNING: Server registered but no pending registration found"), std::string::npos);
}

// Waits for an answer the test expects to come without time moving on; fails instead of hanging.
Response answered(std::future<Response>& pending, std::string_view what) {
  // These ten seconds are real time. The manual clock stands still meanwhile, so the answer cannot
  // come from a wait that ran out.
  if (pending.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no answer";
    return {};
  }
  return pending.get();
}

TEST(ServerSetupRoutesTest, ARegistrationTokenAdmitsTheProofRoadOnceOnly) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  Response setup = s.call("POST", "/api/server/setup", R"({"address":"10.0.0.5:7000"})");
  const std::string code = s.field(setup, "code");
  const std::string url = s.field(setup, "register_url");
  // The 7 is the length of "&token=". The search runs from the end, because the token is the last
  // parameter of the link.
  const std::string registrationToken = url.substr(url.rfind("&token=") + 7);
  const std::string withToken = "/api/identity/register?token=" + registrationToken;
  // The secret road names its server ID: with a registration token it could overwrite any server.
  const std::string takeOver = R"({"code":")" + code +
                               R"(","type":"server","master_secret":"correct horse battery staple","device_id":1000,)"
                               R"("server_id":"victim"})";
  // The token itself is valid and belongs to this code, so the refusal comes from the
  // master_secret and its chosen server ID. The check after it makes sure that nothing was stored
  // for that ID.
  EXPECT_EQ(s.call("POST", withToken, takeOver).status, 401);
  EXPECT_EQ(s.tokens.ReadToken("victim", false).status, TokenStore::Read::NoServer);
  // The refused attempt did not spend the token, so the registration by proof still goes through
  // with it.
  EXPECT_EQ(s.call("POST", withToken, registerBody(code, "server", 1000)).status, 200);
  // Spent by its first registration.
  EXPECT_EQ(s.call("POST", withToken, registerBody(code, "server", 1001)).status, 401);
  // The operator's token takes either road at any time.
  EXPECT_EQ(s.call("POST", std::string("/api/identity/register?token=") + kToken, takeOver).status, 200);
  (void)err.Finish();
}

TEST(ServerSetupRoutesTest, ANewerPollAnswersTheOlderAtOnce) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  const std::string code = s.setup();
  const std::string pollBody = "{\"code\":\"" + code + "\"}";
  auto first = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", pollBody); });
  // On a timeout the test goes on: the newer poll answers the first, so no wait is left behind.
  orv42::testing::WaitUntil([&] { return s.clock.pending() >= 2; }, "the first poll to start waiting");
  // Exactly two timers: the deadline of the code and the wait of the one poll.
  EXPECT_EQ(s.clock.pending(), 2u);
  auto second = std::async(std::launch::async, [&] { return s.call("POST", "/api/server/poll", pollBody); });
  // No time passes: the superseded poll is answered because a newer one took its place.
  EXPECT_EQ(answered(first, "superseded poll").body, R"({"status":"pending"})" "\n");
  // Sent only after the first poll was answered, which shows that the second has taken its place.
  // Registering earlier could hand the result to the first poll and leave the second without one.
  ASSERT_EQ(s.call("POST", std::string("/api/identity/register?token=") + kToken, registerBody(code, "server", 1000)).status,
            200);
  EXPECT_NE(answered(second, "newest poll").body.find("\"success\":true"), std::string::npos);
  (void)err.Finish();
}

TEST(ServerSetupRoutesTest, QuotasPerClientLeaveOthersTheirPlaces) {
  SetupService s;
  ServerConfig config;
  // With two places per client, a limit is reached by the third request, and the set-ups and the
  // logins are counted apart from each other, so the loop can use the same addresses for both.
  config.MaxPendingSetupsPerClient = 2;
  config.MaxPendingLoginsPerClient = 2;
  s.server->SetConfig(config);
  orv42::testing::CaptureFd err(2);
  const std::string login = R"({"username":"ann.lee:a-b.duvo","server_addr":"127.0.0.1:1"})";
  const struct {
    std::string target;
    std::string body;
    std::string refusal;
  } stores[] = {
      {"/api/server/setup", "{}", "Too many pending server setups from this address"},
      {"/api/auth/init", login, "Too many pending logins from this address"},
  };
  for (const auto& store : stores) {
    s.remote = "10.0.0.1:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
    s.remote = "10.0.0.1:4001";  // another port of the same client
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
    // The third request comes from the address and port of the second. The ports differed before,
    // so only the host part was counted.
    Response refused = s.call("POST", store.target, store.body);
    EXPECT_EQ(refused.status, 429) << store.target;
    EXPECT_EQ(s.field(refused, "error"), store.refusal);
    // The refusal tells the client how many seconds to wait before it tries again.
    EXPECT_EQ(refused.Header("Retry-After"), "60");
    // Another client, and the operator from the full client's address, still get places.
    s.remote = "10.0.0.2:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
    s.remote = "10.0.0.1:4002";
    EXPECT_EQ(s.call("POST", store.target + "?token=" + kToken, store.body).status, 200) << store.target;
    // IPv6 clients count by their /64.
    s.remote = "[2001:db8:1:2::1]:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
    s.remote = "[2001:db8:1:2::ffff]:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
    // The first four groups, 2001:db8:1:2, make up the /64, and ::1 and ::ffff have taken its two
    // places. This address lies in the same /64 and is refused; the next one, in 2001:db8:1:3, is
    // not.
    s.remote = "[2001:db8:1:2:aaaa::1]:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 429) << store.target;
    s.remote = "[2001:db8:1:3::1]:4000";
    EXPECT_EQ(s.call("POST", store.target, store.body).status, 200) << store.target;
  }
  (void)err.Finish();
}

TEST(ServerSetupRoutesTest, AFullStoreEvictsOnlyAbandonedSetups) {
  ManualClock clock;
  // Room for two set-ups and a long lifetime of 24 hours, so that nothing leaves the store by
  // expiry and each departure below is an eviction.
  PendingSetups store(clock, 24h, 2);
  auto a = store.Start("a", "", "t").entry;
  auto b = store.Start("b", "", "t").entry;
  clock.Advance(40s);
  // Being polled sets back the idle time of b: at 70 seconds it has been idle for 30, while a has
  // been idle since its start.
  store.Touch(*b);  // b is being polled
  clock.Advance(30s);
  // a went 70 seconds without a poll: it makes room; b is live and stays.
  PendingSetups::Started c = store.Start("c", "", "t");
  ASSERT_TRUE(c.entry);
  ASSERT_TRUE(c.evicted);
  EXPECT_EQ(c.evicted->Code, "a");
  // The store remembers what it evicted, apart from what it holds, so a poll for such a code can
  // be told something better than that the code is unknown.
  EXPECT_TRUE(store.WasEvicted("a"));
  EXPECT_FALSE(store.Load("a"));
  EXPECT_TRUE(store.Load("b"));
  // Every set-up left was polled (or began) within a minute: nothing is evicted, the newcomer is
  // refused; the operator is not.
  EXPECT_EQ(store.Start("d", "", "t").refusal, PendingSetups::Refusal::Full);
  // The operator gets a place although both are taken, which leaves three entries for the moment.
  EXPECT_TRUE(store.Start("op", "", "t", "", 0, Caller::Operator).entry);
  // Taken out again so that the store is back at its two places when the next newcomer asks.
  store.Remove("op");
  clock.Advance(60s);
  PendingSetups::Started e = store.Start("e", "", "t");
  ASSERT_TRUE(e.evicted);
  // After 60 more seconds b has been idle for 90 and c for 60. The one that has waited longest
  // without a poll gives way first, whatever the order in which they began.
  EXPECT_EQ(e.evicted->Code, "b");  // polled least recently
}

TEST(ServerSetupRoutesTest, AnEvictedCodeAnswersExpired) {
  SetupService s(ServerOptions{});
  orv42::testing::CaptureFd err(2);
  // Fill the store from many clients with set-ups nobody polls.
  std::vector<std::string> codes;
  // Each set-up comes from an address of its own, so the quota per client does not get in the way
  // before the store is full: i = 300 gives 10.0.1.44.
  for (std::size_t i = 0; i < PendingSetups::kDefaultCapacity; ++i) {
    s.remote = joined({"10.", std::to_string(i / 65536), ".", std::to_string(i / 256 % 256), ".",
                       std::to_string(i % 256), ":1"});
    Response r = s.call("POST", "/api/server/setup", "{}");
    ASSERT_EQ(r.status, 200) << i << r.body;
    // Only the first code is kept, since the oldest idle set-up is the one that will be evicted.
    if (i == 0) codes.push_back(s.field(r, "code"));
  }
  s.remote = "10.200.0.1:1";
  // Nothing has been idle long enough yet, so there is no room to be made: 503, the fault of the
  // service's capacity, and not the 429 of a client over its quota.
  EXPECT_EQ(s.call("POST", "/api/server/setup", "{}").status, 503);
  // Exactly the limit and no more: a set-up idle for this long already counts as abandoned.
  s.clock.Advance(PendingSetups::kAbandonedAfter);
  EXPECT_EQ(s.call("POST", "/api/server/setup", "{}").status, 200);
  // A poller whose set-up was evicted is told "expired", where a code that was not known at all
  // would get "not_found".
  EXPECT_EQ(s.call("POST", "/api/server/poll", "{\"code\":\"" + codes[0] + "\"}").body,
            R"({"status":"expired"})" "\n");
  const std::string log = err.Finish();
  EXPECT_NE(log.find("SERVER_SETUP_EVICTED: Abandoned server setup evicted to make room code=" + BearerTag(codes[0])),
            std::string::npos);
}

TEST(ServerSetupRoutesTest, PendingSetupsAreCapped) {
  ManualClock clock;
  PendingSetups store(clock, 24h, 2);
  EXPECT_TRUE(store.Start("a", "", "t").entry);
  EXPECT_TRUE(store.Start("b", "", "t").entry);
  EXPECT_EQ(store.Start("c", "", "t").refusal, PendingSetups::Refusal::Full);
  // A known code is replaced even in a full store; the size afterwards is still two.
  EXPECT_TRUE(store.Start("a", "", "t2").entry);  // replacing under a known code is not growth
  EXPECT_EQ(store.size(), 2u);
}

TEST(IdentityRegistrationTest, SecretPathLookupsAndRevocation) {
  SetupService s;
  orv42::testing::CaptureFd err(2);
  const std::string guarded = std::string("?token=") + kToken;
  // On this road the caller names the server's ID, while with a proof the ID is derived and none
  // is sent.
  Response server = s.call("POST", "/api/identity/register" + guarded,
                           R"({"type":"server","device_id":1000,"server_id":"my-server","master_secret":"correct horse battery staple"})");
  ASSERT_EQ(server.status, 200) << server.body;
  const std::string serverFP = s.field(server, "fingerprint");
  Response user = s.call("POST", "/api/identity/register" + guarded,
                         R"({"type":"user","identity_index":7,"master_secret":"correct horse battery staple","passphrase":"p"})");
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string userFP = s.field(user, "fingerprint");
  std::string userIdentity;
  const support::JSONRecord identityRecord{{"user_identity", &userIdentity}};
  ASSERT_TRUE(support::DecodeJSONObject(user.body, {{"identity", identityRecord}}));
  // The user's identity ends in the fingerprint that the reply also gives by itself, so the
  // lookups below can match one against the other.
  ASSERT_TRUE(userIdentity.ends_with(":" + userFP + ".duvo")) << userIdentity;

  // The secret path's registration: null public keys, empty private material.
  Response token = s.call("GET", "/api/server/token?server_id=my-server");
  // The token reply is kept, because the same bootstrap token is tried again at the end, after the
  // identity has been revoked.
  Response boot = s.call("POST", "/api/server/bootstrap",
                         R"({"server_id":"my-server","bootstrap_token":")" + s.field(token, "bootstrap_token") + "\"}");
  ASSERT_EQ(boot.status, 200);
  // The public keys were never set and are null, while the private ones are set but empty. The
  // server has to take the two apart, as the token file does.
  EXPECT_NE(boot.body.find("\"dilithium_public\":null,\"dilithium_private\":\"\",\"ed25519_public\":null,"
                           "\"ed25519_private\":\"\",\"master_mnemonic\":\"\",\"pepper\":\"\","),
            std::string::npos)
      << boot.body;

  struct Case {
    std::string target, body;
    int status;
    std::string contains;
  };
  // The lookup by fingerprint comes first in both auth routes: an unknown one, or one of the wrong
  // kind, is 404, and a known one with another name is 403. A user whose name and fingerprint both
  // fit still gets 501. An unknown server_id is not rescued by a valid fingerprint in the same
  // request.
  const Case lookups[] = {
      {"/api/identity/get" + guarded, R"({"server_id":"my-server"})", 200, "\"server_id\":\"my-server\""},
      {"/api/identity/get" + guarded, R"({"fingerprint":")" + userFP + "\"}", 200, userIdentity},
      // The server ID decides alone when given.
      {"/api/identity/get" + guarded, R"({"server_id":"other","fingerprint":")" + userFP + "\"}", 404, "Identity not found"},
      {"/api/server/auth", R"({"server_id":"my-server","fingerprint":")" + serverFP + "\"}", 200,
       R"({"success":true,"dilithium_public":null,"ed25519_public":null,"fingerprint":")" + serverFP + "\"}"},
      {"/api/server/auth", R"({"server_id":"other","fingerprint":")" + serverFP + "\"}", 403, "Server ID mismatch"},
      {"/api/server/auth", R"({"server_id":"my-server","fingerprint":")" + userFP + "\"}", 404, "Invalid server identity"},
      {"/api/user/auth", R"({"username":")" + userIdentity + R"(","fingerprint":")" + userFP + "\"}", 501,
       "Not implemented - use session tokens"},
      {"/api/user/auth", R"({"username":"x.y:a-b-c.duvo","fingerprint":")" + userFP + "\"}", 403, "Username mismatch"},
  };
  for (const Case& c : lookups) {
    Response r = s.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << " " << c.body << " -> " << r.body;
  }

  // Revoking the server removes both entries; its token and registration stay usable.
  Response revoked = s.call("POST", "/api/identity/revoke" + guarded, R"({"fingerprint":")" + serverFP + R"(","reason":"lost"})");
  EXPECT_EQ(revoked.body, R"({"success":true})" "\n");
  // The identity was registered under its fingerprint and under its server ID; both ways of
  // finding it are tried, here by ID and next by fingerprint.
  EXPECT_EQ(s.call("POST", "/api/identity/get" + guarded, R"({"server_id":"my-server"})").status, 404);
  EXPECT_EQ(s.call("POST", "/api/server/auth", R"({"server_id":"my-server","fingerprint":")" + serverFP + "\"}").status, 404);
  EXPECT_EQ(s.call("POST", "/api/server/bootstrap",
                   R"({"server_id":"my-server","bootstrap_token":")" + s.field(token, "bootstrap_token") + "\"}")
                .status,
            200);
  const std::string log = err.Finish();
  EXPECT_NE(log.find("IDENTITY_REVOKE: server identity revoked - index=1000, device=1000, reason=lost, identity="),
            std::string::npos)
      << log;
  // The secret was sent for both registrations, so no line of either may have carried it to the
  // log.
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

// The registration token of a set-up, from its register_url.
std::string registrationTokenOf(SetupService& s, std::string& code) {
  Response setup = s.call("POST", "/api/server/setup", "{}");
  // The code is handed back through the reference and the token as the result, as a page link
  // needs both and they must come from the same set-up.
  code = s.field(setup, "code");
  const std::string url = s.field(setup, "register_url");
  return url.substr(url.rfind("&token=") + 7);
}

TEST(RegistrationPagesTest, ChecksAndRendering) {
  SetupService s(ServerOptions{.authLifetime = 300s});
  orv42::testing::CaptureFd err(2);
  std::string code;
  const std::string token = registrationTokenOf(s, code);
  const std::string withToken = "&token=" + token;
  // A login is started as well, since its code opens the page for users while a set-up code opens
  // the one for servers.
  Response init = s.call("POST", "/api/auth/init", R"({"username":"ann.lee:a-b-c.duvo","server_addr":"127.0.0.1:1"})");
  const std::string authCode = s.field(init, "code");
  const std::string access = std::string("&token=") + kToken;
  struct Case {
    std::string method, target;
    int status;
    std::string contains;
  };
  // A login code is bound to its username, so another id is refused with 403. A set-up does not
  // yet know its server, so any id is shown, but with its markup escaped. The last page row shows
  // that a login code does not open the server page.
  const Case cases[] = {
      {"GET", "/register-identity?code=" + code + "&type=server&id=pending" + withToken, 200,
       "<span class=\"info-value\" id=\"identityType\">server</span>"},
      {"GET", "/register-identity?code=" + code + "&type=server&id=pending" + withToken, 200,
       "Device ID (7 digits: 0001000 - 9999999)"},
      {"GET", "/register-server?code=" + code + "&server=pending" + withToken, 200,
       "Device ID (7 digits: 0001000 - 9999999)"},
      {"GET", "/register-identity?code=" + authCode + "&type=user&id=ann.lee:a-b-c.duvo" + access, 200,
       "Identity Index (3 digits: 001 - 999)"},
      {"GET", "/register-identity?code=" + authCode + "&type=user&id=%3Cb%3E" + access, 403, "Username mismatch"},
      {"GET", "/register-identity?code=" + code + "&type=server&id=%3Cimg%20src%3Dx%3E" + withToken, 200,
       "&lt;img src=x&gt;"},
      {"GET", "/register-identity?code=" + code + "&type=server", 400, "Missing required parameters"},
      {"GET", "/register-server?code=" + code, 400, "Missing required parameters"},
      {"GET", "/register-identity?code=nope&type=server&id=pending", 404, "Invalid or expired registration code"},
      {"GET", "/register-server?code=" + authCode + "&server=x", 404, "Invalid or expired registration code"},
      {"OPTIONS", "/register-server", 200, ""},
  };
  for (const Case& c : cases) {
    Response r = s.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " -> " << r.body.substr(0, 300);
    // An empty expected text is found in any body, so the OPTIONS row checks only the status and
    // the headers.
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target;
    EXPECT_EQ(r.body.find("<img"), std::string::npos) << c.target;
    // The header is expected on refusals too; without it a page from another origin could not read
    // why it was refused.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  // Once the login's deadline passed, its code no longer opens the page.
  s.clock.Advance(300s);
  // The link carries no token either, and the answer is still 404: the code is looked at first.
  EXPECT_EQ(s.call("GET", "/register-identity?code=" + authCode + "&type=user&id=ann.lee:a-b-c.duvo").status, 404);
  const std::string log = err.Finish();
  EXPECT_NE(log.find("IDENTITY_REGISTER_PAGE: Invalid or expired code - code=" + BearerTag("nope") +
                     ", type=server, id=pending"),
            std::string::npos);
  EXPECT_NE(log.find("SERVER_REGISTER_PAGE: Invalid or expired code - code=" + BearerTag(authCode) + ", server=x"),
            std::string::npos);
}

TEST(RegistrationPagesTest, TheLinksTokenIsCheckedWhenThePageLoads) {
  SetupService s(ServerOptions{.authLifetime = 300s});
  orv42::testing::CaptureFd err(2);
  std::string code, otherCode, spentCode;
  const std::string token = registrationTokenOf(s, code);
  const std::string otherToken = registrationTokenOf(s, otherCode);
  const std::string spentToken = registrationTokenOf(s, spentCode);
  // The third token is used up by a real registration, so that the table can tell a spent token
  // from a wrong one.
  ASSERT_EQ(
      s.call("POST", "/api/identity/register?token=" + spentToken, registerBody(spentCode, "server", 1000)).status,
      200);
  Response init = s.call("POST", "/api/auth/init", R"({"username":"ann.lee:a-b.duvo","server_addr":"127.0.0.1:1"})");
  const std::string user = "/register-identity?code=" + s.field(init, "code") + "&type=user&id=ann.lee:a-b.duvo";
  const std::string server = "/register-identity?code=" + code + "&type=server&id=pending";
  const std::string missing = "Missing registration token - please restart setup";
  const std::string invalid = "Invalid registration token - please restart setup";
  struct Case {
    std::string target;
    std::string problem;  // empty: the page may register
    std::string header{};  // X-Access-Token, read as the query's token is
  };
  // Where both are present, the query's token decides and a valid one in the header does not make
  // up for it. An empty token in the query with no header counts as missing, not as invalid. The
  // operator's token opens both kinds of page, a set-up's token only the server page of its own
  // code.
  const Case cases[] = {
      {server, "", token},
      {server, invalid, otherToken},
      {server + "&token=" + otherToken, invalid, token},  // the query's token comes first
      {server + "&token=" + token, ""},
      {"/register-server?code=" + code + "&server=web-01&token=" + token, ""},
      {server + "&token=" + kToken, ""},  // the operator's token registers anything
      {user + "&token=" + kToken, ""},
      {server, missing},
      {server + "&token=", missing},
      {"/register-server?code=" + code + "&server=web-01", missing},
      {user, missing},
      {server + "&token=" + std::string(64, '0'), invalid},
      {server + "&token=" + otherToken, invalid},  // another set-up's token
      {user + "&token=" + token, invalid},         // a registration token registers servers only
      {"/register-identity?code=" + spentCode + "&type=server&id=pending&token=" + spentToken,
       "Registration token already used - please restart setup"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The header is left out, not sent empty, for rows without one, so those rows show the plain
    // case of a link opened in a browser.
    if (!c.header.empty()) headers.emplace_back("X-Access-Token", c.header);
    Response r = s.call("GET", c.target, "", headers);
    const bool refused = !c.problem.empty();
    EXPECT_EQ(r.status, refused ? 401 : 200) << c.target;
    // A refused link shows why from the start, with the button off and no remaining life shown.
    const std::string status =
        refused
            ? "<div id=\"status\" class=\"status error\" role=\"status\" aria-live=\"polite\">" + c.problem + "</div>"
            : "<div id=\"status\" class=\"status\" role=\"status\" aria-live=\"polite\"></div>";
    EXPECT_NE(r.body.find(status), std::string::npos) << c.target;
    // The search result is turned into yes or no and compared with refused, so the button must be
    // disabled on each refusal and must not be on a page that may register.
    EXPECT_EQ(r.body.find("<button type=\"submit\" id=\"submitBtn\" disabled>") != std::string::npos, refused)
        << c.target;
    EXPECT_EQ(r.body.find("id=\"timer\">—</span>") != std::string::npos, refused) << c.target;
  }
  // Checked after the code: without a live code the answer is the one a visitor always got.
  EXPECT_EQ(s.call("GET", "/register-identity?code=nope&type=server&id=pending").status, 404);
  // A live token of some other set-up does not change the answer, since the code fails before the
  // token is looked at.
  EXPECT_EQ(s.call("GET", "/register-identity?code=nope&type=server&id=pending&token=" + token).status, 404);
  const std::string log = err.Finish();
  EXPECT_NE(log.find("IDENTITY_REGISTER_PAGE: Invalid registration token - code=" + BearerTag(code) + ", type=server"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(otherToken), std::string::npos) << "a registration token reached the log";
}

TEST(RegistrationPagesTest, TheTimerShowsTheCodesOwnRemainingLife) {
  SetupService s(ServerOptions{.authLifetime = 300s});
  orv42::testing::CaptureFd err(2);
  std::string code;
  const std::string token = registrationTokenOf(s, code);
  Response init = s.call("POST", "/api/auth/init", R"({"username":"ann.lee:a-b.duvo","server_addr":"127.0.0.1:1"})");
  const std::string user =
      "/register-identity?code=" + s.field(init, "code") + "&type=user&id=ann.lee:a-b.duvo&token=" + kToken;
  const std::string server = "/register-identity?code=" + code + "&type=server&id=pending&token=" + token;
  auto timer = [&](const std::string& target) {
    Response r = s.call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    const std::string open = "id=\"timer\">";
    const std::size_t at = r.body.find(open);
    if (at == std::string::npos) return std::string("(no timer)");
    // The text runs from the end of the marker to the next "<". The marker is 11 characters long,
    // so for "300s" the bracket is found 15 past its start and the length is 15 - 11 = 4.
    return r.body.substr(at + open.size(), r.body.find('<', at) - at - open.size());
  };
  // A setup code lives 24 hours, a login code five minutes; part of a second left counts as a second.
  EXPECT_EQ(timer(server), "86400s");
  EXPECT_EQ(timer(user), "300s");
  // After 299.5 seconds the set-up has 86100.5 left and shows 86101, and the login has half a
  // second left and shows 1, not 0, while its code still works.
  s.clock.Advance(299s + 500ms);
  EXPECT_EQ(timer(server), "86101s");
  EXPECT_EQ(timer(user), "1s");
  // Six more minutes make 659.5 seconds in all, leaving 85740.5, which is shown as 85741. The
  // login code has expired by now, so only the server's page is asked for.
  s.clock.Advance(6min);
  EXPECT_EQ(timer(server), "85741s");  // well past the five minutes the page once allowed
  (void)err.Finish();
}

}  // namespace
}  // namespace orv42::web
