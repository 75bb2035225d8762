// Each store keeps one contract in both forms: this process's store and the shared store of several
// replicas (against a real redis-server), each on a clock the test drives. Then what only the shared
// stores have to show: two replicas on one store, one reader among racing polls, caps across
// replicas, and the outcome a replica that died mid-callback leaves for polling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"
#include "internal/orv42/web/areas/approval_keys/redis_approval_keys.h"
#include "internal/orv42/web/areas/generation/redis_sessions.h"
#include "internal/orv42/web/areas/identity_files/redis_identity_documents.h"
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"
#include "internal/orv42/web/areas/generation/session_store.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/areas/login_approval/redis_auths.h"
#include "internal/orv42/web/areas/server_setup/redis_setups.h"
#include "internal/orv42/web/areas/server_setup/redis_tokens.h"
#include "internal/orv42/web/areas/server_setup/setup_store.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "tests/unit/common/redis_server.h"
#include "tests/unit/common/scratch_dir.h"
#include "tests/unit/common/wait_until.h"

namespace orv42::web {
namespace {

using namespace std::chrono_literals;
using orv42::testing::RedisServerProcess;

AuthStore::NewLogin login(std::string code, std::string client = {}, std::size_t quota = 0) {
  return {.code = std::move(code),
          .username = "u:x.duvo",
          .serverAddr = "h:1",
          .serverID = "srv-1",
          .callbackURL = "http://h:1/auth-callback/x",
          .client = std::move(client),
          .clientQuota = quota};
}

// A store of capacity 3 and lifetime 300 s, and how to move its clock on.
void keepsTheContract(AuthStore& store, const std::function<void(std::chrono::milliseconds)>& advance) {
  ASSERT_EQ(store.Start(login("a", "10.0.0.1", 1)), AuthStore::Started::Ok);
  EXPECT_EQ(store.Start(login("b", "10.0.0.1", 1)), AuthStore::Started::ClientQuota);
  ASSERT_EQ(store.Start(login("b")), AuthStore::Started::Ok);
  ASSERT_EQ(store.Start(login("c", "10.0.0.2", 1)), AuthStore::Started::Ok);
  EXPECT_EQ(store.Start(login("d")), AuthStore::Started::Full);
  EXPECT_EQ(store.Start(login("c", "10.0.0.2", 1)), AuthStore::Started::Ok);  // replacing is not growth
  // The operator is refused by no cap.
  AuthStore::NewLogin byOperator = login("op");
  byOperator.caller = Caller::Operator;
  EXPECT_EQ(store.Start(byOperator), AuthStore::Started::Ok);
  EXPECT_TRUE(store.Load("op").value());
  EXPECT_TRUE(store.Remove("op").value());
  advance(500ms);
  std::optional<PendingLogin> a = store.Load("a").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Username, "u:x.duvo");
  EXPECT_EQ(a->ServerAddr, "h:1");
  EXPECT_EQ(a->ServerID, "srv-1");
  EXPECT_EQ(a->CallbackURL, "http://h:1/auth-callback/x");
  EXPECT_EQ(a->SecondsLeft, 299);
  EXPECT_EQ(a->MillisecondsLeft, 299500);
  EXPECT_FALSE(a->Expired);
  EXPECT_FALSE(a->Verified);
  EXPECT_FALSE(store.Load("nope").value());

  // One callback at a time.
  const AuthResult outcome{.Success = true, .Username = "u:x.duvo", .Verified = true};
  EXPECT_TRUE(*store.BeginCallback("a", &outcome));
  EXPECT_FALSE(*store.BeginCallback("a"));
  ASSERT_TRUE(store.EndCallback("a"));
  EXPECT_TRUE(*store.BeginCallback("a"));
  ASSERT_TRUE(store.EndCallback("a"));
  EXPECT_FALSE(*store.BeginCallback("nope"));

  // One outcome, taken with the login by one reader.
  EXPECT_FALSE(store.TakeResult("a")->has_value());
  ASSERT_TRUE(store.MarkVerified("a"));
  EXPECT_TRUE(store.Load("a")->value().Verified);
  EXPECT_TRUE(*store.OfferResult("a", outcome));
  EXPECT_FALSE(*store.OfferResult("a", {.Success = true, .Username = "other"}));
  std::optional<AuthResult> taken = store.TakeResult("a").value();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->Success);
  EXPECT_EQ(taken->Username, "u:x.duvo");
  EXPECT_TRUE(taken->Verified);
  EXPECT_FALSE(store.Load("a").value());
  EXPECT_FALSE(store.TakeResult("a")->has_value());
  EXPECT_FALSE(*store.OfferResult("a", outcome));  // gone: nothing to offer to
  ASSERT_EQ(store.Start(login("a2", "10.0.0.1", 1)), AuthStore::Started::Ok);  // its client's place is free

  // Refused approvals: each says how many are left, the login shows how many were refused, and the
  // last one allowed removes the login; a login that is gone has nothing left and cancels nothing.
  EXPECT_EQ(store.Load("b")->value().FailedApprovals, 0);
  for (int i = 1; i < kMaxFailedApprovals; ++i) {
    const FailedApproval counted = *store.CountFailedApproval("b");
    EXPECT_EQ(counted.TriesLeft, kMaxFailedApprovals - i) << i;
    EXPECT_FALSE(counted.Cancelled) << i;
    EXPECT_EQ(store.Load("b")->value().FailedApprovals, i);
  }
  const FailedApproval last = *store.CountFailedApproval("b");
  EXPECT_EQ(last.TriesLeft, 0);
  EXPECT_TRUE(last.Cancelled);
  EXPECT_FALSE(store.Load("b").value());
  const FailedApproval gone = *store.CountFailedApproval("b");
  EXPECT_EQ(gone.TriesLeft, 0);
  EXPECT_FALSE(gone.Cancelled);

  // Removal: only one remover.
  EXPECT_TRUE(*store.Remove("c"));
  EXPECT_FALSE(*store.Remove("c"));

  // An outcome reads back whole, every field.
  const AuthResult full{.Success = true,
                        .Username = "u:x.duvo",
                        .Pepper = {0x00, 0x01, 0xfe, 0xff, 0x22, 0x5c},
                        .KnockWords = {"alpha", "bravo", "\"quoted\" <word>"},
                        .ServerFingerprint = "SHA256:abc/def+0=",
                        .Reason = "approved on the console",
                        .Verified = true};
  ASSERT_EQ(store.Start(login("whole")), AuthStore::Started::Ok);
  ASSERT_TRUE(*store.OfferResult("whole", full));
  const std::optional<AuthResult> back = store.TakeResult("whole").value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Success, full.Success);
  EXPECT_EQ(back->Username, full.Username);
  EXPECT_EQ(back->Pepper, full.Pepper);
  EXPECT_EQ(back->KnockWords, full.KnockWords);
  EXPECT_EQ(back->ServerFingerprint, full.ServerFingerprint);
  EXPECT_EQ(back->Reason, full.Reason);
  EXPECT_EQ(back->Verified, full.Verified);

  // Past the deadline a login is gone or shows as expired, never as pending.
  advance(300s + 1ms);
  std::optional<PendingLogin> late = store.Load("a2").value();
  if (late) {
    EXPECT_TRUE(late->Expired);
    EXPECT_EQ(late->SecondsLeft, 0);
  }
  // Its place counts no longer.
  ASSERT_EQ(store.Start(login("e", "10.0.0.1", 1)), AuthStore::Started::Ok);
}

TEST(AuthStoreContract, ThisProcess) {
  ManualClock clock;
  PendingAuths store(clock, 300s, 3);
  keepsTheContract(store, [&](std::chrono::milliseconds d) { clock.Advance(d); });
}

class SharedAuths : public ::testing::Test {
 protected:
  store::RedisAddress address() const { return {.host = "127.0.0.1", .port = server.port()}; }
  RedisServerProcess server;
  std::atomic<std::int64_t> now{1'800'000'000'000};
  std::function<std::int64_t()> clock = [this] { return now.load(); };
};

TEST_F(SharedAuths, KeepTheContract) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisAuths store(pool, 300s, 3, clock);
  keepsTheContract(store, [&](std::chrono::milliseconds d) { now += d.count(); });
}

TEST_F(SharedAuths, OutcomesWrittenWithThreeFieldsStillRead) {
  // Replicas of an earlier version kept success, username and verified only; a poll on this version
  // takes such an outcome, with the fields it lacks empty.
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisAuths store(pool, 300s, 3, clock);
  ASSERT_EQ(store.Start(login("old")), AuthStore::Started::Ok);
  ASSERT_EQ(pool.Command({"HSET", "orv42:auth:old", "res", R"({"success":true,"username":"u:x.duvo","verified":true})"})
                ->integer,
            1);
  const std::optional<AuthResult> taken = store.TakeResult("old").value();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->Success);
  EXPECT_EQ(taken->Username, "u:x.duvo");
  EXPECT_TRUE(taken->Verified);
  EXPECT_TRUE(taken->Pepper.empty());
  EXPECT_TRUE(taken->KnockWords.empty());
  EXPECT_FALSE(store.Load("old").value());
}

TEST_F(SharedAuths, TwoReplicasOneStore) {
  store::RedisPool poolA(address()), poolB(address());
  ASSERT_TRUE(poolA.Connect());
  ASSERT_TRUE(poolB.Connect());
  RedisAuths a(poolA, 300s, 100, clock), b(poolB, 300s, 100, clock);
  // Started on A, approved on B, polled on A.
  ASSERT_EQ(a.Start(login("x")), AuthStore::Started::Ok);
  ASSERT_TRUE(b.Load("x").value());
  EXPECT_TRUE(*b.OfferResult("x", {.Success = true, .Username = "u:x.duvo"}));
  EXPECT_EQ(a.TakeResult("x")->value().Username, "u:x.duvo");

  // Racing polls from both replicas: exactly one takes the outcome.
  for (int round = 0; round < 20; ++round) {
    const std::string code = "race-" + std::to_string(round);
    ASSERT_EQ(a.Start(login(code)), AuthStore::Started::Ok);
    ASSERT_TRUE(*b.OfferResult(code, {.Success = true, .Username = "u:x.duvo"}));
    std::atomic<int> winners{0};
    std::thread ta([&] { winners += a.TakeResult(code).value().has_value() ? 1 : 0; });
    std::thread tb([&] { winners += b.TakeResult(code).value().has_value() ? 1 : 0; });
    ta.join();
    tb.join();
    EXPECT_EQ(winners.load(), 1) << code;
  }

  // A client's quota counts its logins on every replica.
  ASSERT_EQ(a.Start(login("q1", "10.9.9.9", 2)), AuthStore::Started::Ok);
  ASSERT_EQ(b.Start(login("q2", "10.9.9.9", 2)), AuthStore::Started::Ok);
  EXPECT_EQ(a.Start(login("q3", "10.9.9.9", 2)), AuthStore::Started::ClientQuota);
  EXPECT_EQ(b.Start(login("q3", "10.9.9.9", 2)), AuthStore::Started::ClientQuota);

  // The replica that started a login removes it at its deadline (its own timer), once.
  ASSERT_EQ(a.Start(login("late")), AuthStore::Started::Ok);
  EXPECT_FALSE(a.RemoveIfExpired("late")->has_value());
  now += 300'001;
  EXPECT_EQ(a.RemoveIfExpired("late")->value_or(""), "u:x.duvo");
  EXPECT_FALSE(b.RemoveIfExpired("late")->has_value());
}

TEST_F(SharedAuths, AReplicaThatDiesMidCallbackLeavesTheOutcomeForPolling) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisAuths dying(pool, 300s, 100, clock), survivor(pool, 300s, 100, clock);
  ASSERT_EQ(dying.Start(login("m")), AuthStore::Started::Ok);
  const AuthResult outcome{.Success = true,
                           .Username = "u:x.duvo",
                           .Pepper = {7, 8, 9},
                           .KnockWords = {"knock"},
                           .ServerFingerprint = "fp",
                           .Reason = "why",
                           .Verified = true};
  ASSERT_TRUE(*dying.BeginCallback("m", &outcome));
  // While the callback may still be under way, a poll finds nothing and approvals wait.
  EXPECT_FALSE(survivor.TakeResult("m")->has_value());
  EXPECT_FALSE(*survivor.BeginCallback("m"));
  // The replica never ends its callback: once the hold has passed, the poll gets the outcome.
  now += std::chrono::duration_cast<std::chrono::milliseconds>(RedisAuths::kCallbackHold).count() + 1;
  std::optional<AuthResult> left = survivor.TakeResult("m").value();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Verified);
  EXPECT_EQ(left->Pepper, outcome.Pepper);
  EXPECT_EQ(left->KnockWords, outcome.KnockWords);
  EXPECT_EQ(left->ServerFingerprint, outcome.ServerFingerprint);
  EXPECT_EQ(left->Reason, outcome.Reason);
  EXPECT_FALSE(survivor.Load("m").value());

  // A callback that ended (delivered or failed) leaves nothing behind of its own.
  ASSERT_EQ(dying.Start(login("n")), AuthStore::Started::Ok);
  ASSERT_TRUE(*dying.BeginCallback("n", &outcome));
  ASSERT_TRUE(dying.EndCallback("n"));
  now += 60'000;
  EXPECT_FALSE(survivor.TakeResult("n")->has_value());
}

TEST_F(SharedAuths, AStoreThatIsAwayIsAnError) {
  store::RedisPool pool(address(), store::RedisOptions{.firstBackoff = 10ms, .maxBackoff = 50ms});
  ASSERT_TRUE(pool.Connect());
  RedisAuths store(pool, 300s, 100, clock);
  ASSERT_EQ(store.Start(login("k")), AuthStore::Started::Ok);
  server.Stop();
  support::Result<std::optional<PendingLogin>> lost = store.Load("k");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), support::ErrorKind::Unavailable);
  EXPECT_FALSE(store.Start(login("l")));
  ASSERT_TRUE(server.Start());
  // The append-only file kept the login.
  orv42::testing::WaitUntil(
      [&] {
        support::Result<std::optional<PendingLogin>> again = store.Load("k");
        return again && again->has_value();
      },
      "the login after the store's restart", 20s);
}

// ---- Base-mnemonic sessions ------------------------------------------------------------------------------

// A store of capacity 2 and lifetime 400 ms.
void sessionsKeepTheContract(SessionStore& sessions, const std::function<void(std::chrono::milliseconds)>& advance) {
  EXPECT_TRUE(*sessions.Store("a", "1"));
  EXPECT_TRUE(*sessions.Store("b", "2"));
  EXPECT_FALSE(*sessions.Store("c", "3"));
  EXPECT_TRUE(*sessions.Store("a", "4"));  // replacing is always possible
  EXPECT_EQ(*sessions.Load("a"), "4");
  EXPECT_EQ(*sessions.Load("c"), std::nullopt);
  // One deadline per key, moved by every store.
  advance(250ms);
  EXPECT_TRUE(*sessions.Store("a", "5"));
  advance(399ms);
  EXPECT_EQ(*sessions.Load("a"), "5");
  EXPECT_EQ(*sessions.Load("b"), std::nullopt);
  EXPECT_TRUE(*sessions.Store("c", "3"));  // b's place is free again
  advance(1ms);
  EXPECT_EQ(*sessions.Load("a"), std::nullopt);
}

TEST(SessionStoreContract, ThisProcess) {
  ManualClock clock;
  BaseMnemonicSessions sessions(clock, 400ms, 2);
  sessionsKeepTheContract(sessions, [&](std::chrono::milliseconds d) { clock.Advance(d); });
}

TEST_F(SharedAuths, SessionsKeepTheContractAndNameNoToken) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisSessions sessions(pool, 400ms, 2, clock);
  sessionsKeepTheContract(sessions, [&](std::chrono::milliseconds d) { now += d.count(); });
  RedisSessions other(pool, 400ms, 2, clock);  // another replica
  ASSERT_TRUE(*sessions.Store("token-of-the-console", "words"));
  EXPECT_EQ(*other.Load("token-of-the-console"), "words");
  store::RedisReply keys = pool.Command({"KEYS", "*"}).value();
  for (const store::RedisReply& k : keys.elements) EXPECT_EQ(k.text.find("token-of-the-console"), std::string::npos);
}

// ---- Approval keys ----------------------------------------------------------------------------------------

core::ApprovalPublicKey keyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> seed(32, fill);
  return core::ApprovalPublicKeyOf(seed).value();
}

// A store of capacity 2 whose clock says `at`.
void approvalKeysKeepTheContract(ApprovalKeyStore& keys, support::WallTime at) {
  using E = ApprovalKeyStore::Enrolment;
  support::WallTime when;
  EXPECT_EQ(keys.Enroll("u:a.duvo", keyOf(1), &when), E::Enrolled);
  EXPECT_EQ(when.seconds, at.seconds);
  EXPECT_EQ(keys.Enroll("u:a.duvo", keyOf(1), &when), E::AlreadyEnrolled);
  EXPECT_EQ(when.seconds, at.seconds);
  EXPECT_EQ(keys.Enroll("u:a.duvo", keyOf(2)), E::Conflict);
  EXPECT_EQ(keys.Enroll("u:b.duvo", keyOf(2)), E::Enrolled);
  EXPECT_EQ(keys.Enroll("u:c.duvo", keyOf(3)), E::Full);
  EXPECT_EQ(keys.Lookup("u:a.duvo")->value().PublicKey, keyOf(1));
  EXPECT_FALSE(keys.Lookup("u:c.duvo")->has_value());
  EXPECT_EQ(keys.Revoke("u:a.duvo"), ApprovalKeyStore::Revocation::Revoked);
  EXPECT_EQ(keys.Revoke("u:a.duvo"), ApprovalKeyStore::Revocation::NotEnrolled);
  EXPECT_FALSE(keys.Lookup("u:a.duvo")->has_value());
  EXPECT_EQ(keys.Enroll("u:c.duvo", keyOf(3)), E::Enrolled);
}

const support::WallTime kEnrolledAt{1797326995, 0};

TEST(ApprovalKeyStoreContract, ThisProcessAndItsFile) {
  orv42::testing::ScratchDir dir;
  ApprovalKeyFile keys("data/orv42/approval-keys.json", 2, [] { return kEnrolledAt; });
  approvalKeysKeepTheContract(keys, kEnrolledAt);
}

TEST_F(SharedAuths, ApprovalKeysKeepTheContractAndOneEnrolmentWins) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisApprovalKeys keys(pool, 2, [] { return kEnrolledAt; });
  approvalKeysKeepTheContract(keys, kEnrolledAt);

  // Two replicas enrol different keys for one identity at once: one wins, the other is told.
  store::RedisPool poolB(address());
  ASSERT_TRUE(poolB.Connect());
  RedisApprovalKeys a(pool, 1000), b(poolB, 1000);
  for (int round = 0; round < 20; ++round) {
    const std::string user = "race" + std::to_string(round) + ":x.duvo";
    ApprovalKeyStore::Enrolment first{}, second{};
    std::thread ta([&] { first = a.Enroll(user, keyOf(10)).value(); });
    std::thread tb([&] { second = b.Enroll(user, keyOf(11)).value(); });
    ta.join();
    tb.join();
    const bool oneWon = (first == ApprovalKeyStore::Enrolment::Enrolled) != (second == ApprovalKeyStore::Enrolment::Enrolled);
    EXPECT_TRUE(oneWon) << user;
    EXPECT_TRUE(first == ApprovalKeyStore::Enrolment::Conflict || second == ApprovalKeyStore::Enrolment::Conflict);
  }
}

// ---- Registered identities --------------------------------------------------------------------------------

core::Identity serverIdentity(std::string fingerprint, std::string serverID) {
  core::Identity id;
  id.Type = "server";
  id.Index = id.DeviceID = 1000;
  id.DeviceName = "a-b.c-d.duvo";
  id.Fingerprint = std::move(fingerprint);
  id.Version = 1;
  id.ServerID = std::move(serverID);
  id.DilithiumPublicKey = {1, 2, 3};
  id.Ed25519PublicKey = {4, 5};
  id.CreatedAt = 1797326995;
  return id;
}

void registryKeepsTheContract(IdentityRegistryStore& registry) {
  core::Identity user;
  user.Type = "user";
  user.Index = 7;
  user.Fingerprint = "brass-random";
  user.Version = 1;
  user.FirstName = "Haeda";
  user.LastName = "Drunow";
  user.UserIdentity = "haeda.drunow:brass-random.duvo";
  ASSERT_TRUE(registry.Put(user));
  ASSERT_TRUE(registry.Put(serverIdentity("w-x-y-z", "srv-1")));
  EXPECT_EQ((*registry.ByFingerprint("brass-random"))->ToJSON(), user.ToJSON());
  EXPECT_EQ((*registry.ByServerID("srv-1"))->ToJSON(), serverIdentity("w-x-y-z", "srv-1").ToJSON());
  EXPECT_FALSE(*registry.ByFingerprint("nobody"));
  EXPECT_FALSE(*registry.ByServerID("srv-2"));
  // The same server registered again under another fingerprint: its ID names the newer record, and
  // revoking the older one leaves the ID with the newer.
  ASSERT_TRUE(registry.Put(serverIdentity("n-e-w-r", "srv-1")));
  EXPECT_EQ((*registry.ByServerID("srv-1"))->Fingerprint, "n-e-w-r");
  EXPECT_EQ((*registry.Revoke("w-x-y-z"))->Fingerprint, "w-x-y-z");
  EXPECT_EQ((*registry.ByServerID("srv-1"))->Fingerprint, "n-e-w-r");
  EXPECT_FALSE(*registry.Revoke("w-x-y-z"));
  EXPECT_EQ((*registry.Revoke("n-e-w-r"))->ServerID, "srv-1");
  EXPECT_FALSE(*registry.ByServerID("srv-1"));
  EXPECT_EQ((*registry.Revoke("brass-random"))->UserIdentity, "haeda.drunow:brass-random.duvo");

  // A server removed by its ID: the ID and its record go. A record registered later under the same
  // fingerprint for another ID stays with that ID.
  ASSERT_TRUE(registry.Put(serverIdentity("g-o-n-e", "srv-gone")));
  EXPECT_EQ((*registry.RevokeServer("srv-gone"))->Fingerprint, "g-o-n-e");
  EXPECT_FALSE(*registry.ByServerID("srv-gone"));
  EXPECT_FALSE(*registry.ByFingerprint("g-o-n-e"));
  EXPECT_FALSE(*registry.RevokeServer("srv-gone"));
  ASSERT_TRUE(registry.Put(serverIdentity("s-h-a-r", "srv-old")));
  ASSERT_TRUE(registry.Put(serverIdentity("s-h-a-r", "srv-new")));
  EXPECT_FALSE(*registry.RevokeServer("srv-old"));
  EXPECT_FALSE(*registry.ByServerID("srv-old"));
  EXPECT_EQ((*registry.ByFingerprint("s-h-a-r"))->ServerID, "srv-new");
  EXPECT_EQ((*registry.ByServerID("srv-new"))->Fingerprint, "s-h-a-r");
  EXPECT_EQ((*registry.RevokeServer("srv-new"))->ServerID, "srv-new");
  EXPECT_FALSE(*registry.ByFingerprint("s-h-a-r"));
}

TEST(IdentityRegistryContract, ThisProcess) {
  IdentityRegistry registry;
  registryKeepsTheContract(registry);
}

TEST_F(SharedAuths, RegisteredIdentitiesKeepTheContract) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisIdentityRegistry registry(pool);
  registryKeepsTheContract(registry);
}

// ---- Sealed identity documents ------------------------------------------------------------------------------

void documentsKeepTheContract(const core::IdentityDocuments& documents) {
  ASSERT_TRUE(documents.Write("b.enc.json", "{\"second\": 2}"));
  ASSERT_TRUE(documents.Write("a.enc.json", "{\"first\": 1}"));
  ASSERT_TRUE(documents.Write("a.enc.json", "{\"first\": 3}"));  // replaced whole
  ASSERT_TRUE(documents.Write("notes.txt", "not an identity"));
  EXPECT_EQ(*documents.Read("a.enc.json"), "{\"first\": 3}");
  EXPECT_EQ(*documents.List(), (std::vector<std::string>{"a.enc.json", "b.enc.json"}));
  ASSERT_TRUE(documents.Delete("a.enc.json"));
  support::Status again = documents.Delete("a.enc.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), support::ErrorKind::NotFound);
  support::Result<std::string> gone = documents.Read("a.enc.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("failed to read encrypted file: ")) << gone.error().message();
  EXPECT_EQ(*documents.List(), std::vector<std::string>{"b.enc.json"});
}

TEST(IdentityDocumentsContract, Files) {
  orv42::testing::ScratchDir dir;
  ASSERT_TRUE(core::NewIdentityStore("data/identities"));
  documentsKeepTheContract(core::IdentityFileDocuments("data/identities"));
}

TEST_F(SharedAuths, IdentityDocumentsKeepTheContractAndASaveLoadsOnAnotherReplica) {
  store::RedisPool pool(address()), other(address());
  ASSERT_TRUE(pool.Connect());
  ASSERT_TRUE(other.Connect());
  documentsKeepTheContract(RedisIdentityDocuments(pool));
  core::Identity user;
  user.Type = "user";
  user.Index = 1;
  user.Fingerprint = "brass-random";
  user.Version = 1;
  user.UserIdentity = "haeda.drunow:brass-random.duvo";
  const core::IdentityStore saving(std::make_shared<const RedisIdentityDocuments>(pool));
  const core::IdentityStore loading(std::make_shared<const RedisIdentityDocuments>(other));
  support::Result<std::string> name = saving.SaveIdentity(user, "file passphrase");
  ASSERT_TRUE(name) << name.error().message();
  support::Result<core::Identity> loaded = loading.LoadIdentity(*name, "file passphrase");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ToJSON(), user.ToJSON());
  EXPECT_FALSE(loading.LoadIdentity(*name, "wrong passphrase"));
}

// ---- The token database ---------------------------------------------------------------------------------------

// The value of a call, whichever form the store answers in.
template <class T>
T value(support::Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}
inline bool value(support::Status s) {
  EXPECT_TRUE(s) << s.error().message();
  return s.has_value();
}
template <class T>
T value(T plain) {
  return plain;
}

// Strangers' tokens for servers nobody registered fill the store's places in all; a day later they
// make room by themselves, while the operator's stay.
template <class Tokens>
void looseTokensGoAfterADay(Tokens& tokens, WallTime& now) {
  using TS = TokenStore;
  WallTime expires;
  ASSERT_EQ(value(tokens.StoreToken("op", "t", {.operatorCall = true}, &expires)), TS::Store::Ok);
  EXPECT_EQ(expires, now.Plus(kBootstrapTokenLifetime));
  for (std::size_t i = 1; i < TS::kMaxUnregisteredTokens; ++i) {
    ASSERT_EQ(value(tokens.StoreToken("loose" + std::to_string(i), "t",
                                      {.client = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                       .clientQuota = 1},
                                      &expires)),
              TS::Store::Ok)
        << i;
  }
  EXPECT_EQ(expires, now.Plus(kLooseTokenLifetime));
  EXPECT_EQ(value(tokens.StoreToken("late", "t", {.client = "10.9.9.9", .clientQuota = 1}, &expires)),
            TS::Store::TooManyUnregistered);
  now = now.Plus(kLooseTokenLifetime + std::chrono::seconds(1));
  EXPECT_EQ(value(tokens.StoreToken("late", "t", {.client = "10.9.9.9", .clientQuota = 1}, &expires)), TS::Store::Ok);
  EXPECT_EQ(value(tokens.ReadToken("loose1", false)).status, TS::Read::NoServer);
  EXPECT_EQ(value(tokens.ReadToken("op", false)).status, TS::Read::Ok);
  // The clients of the tokens that went have their places back.
  EXPECT_EQ(value(tokens.StoreToken("again", "t", {.client = "10.1.0.1", .clientQuota = 1}, &expires)), TS::Store::Ok);
}

constexpr const char* kTokenA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kTokenB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The file's store and the shared one answer every call alike; `now` is the store's clock.
template <class Tokens>
void tokensKeepTheContract(Tokens& tokens, WallTime& now) {
  using TS = TokenStore;
  ServerRegistration reg;
  reg.ServerID = "srv";
  reg.Fingerprint = "a-b-c-d";
  reg.Ed25519Private = std::vector<std::uint8_t>{1, 2, 3};
  reg.BootstrapToken = kTokenA;
  reg.RegisteredAt = reg.LastSeen = now;
  reg.ExpiresAt = now.Plus(kRegistrationLifetime);
  reg.TokenExpiresAt = now.Plus(kBootstrapTokenLifetime);
  ASSERT_TRUE(value(tokens.Register(reg)));
  EXPECT_EQ(value(tokens.ReadToken("nobody", true)).status, TS::Read::NoServer);
  // The first reader who is not the operator claims the token; the operator always reads it.
  TS::TokenReply first = value(tokens.ReadToken("srv", true));
  EXPECT_EQ(first.status, TS::Read::Ok);
  EXPECT_EQ(first.token, kTokenA);
  EXPECT_EQ(first.expiresAt, reg.TokenExpiresAt);
  EXPECT_EQ(value(tokens.ReadToken("srv", true)).status, TS::Read::Claimed);
  EXPECT_EQ(value(tokens.ReadToken("srv", false)).token, kTokenA);
  // A claimed token is the operator's to replace.
  WallTime expires;
  EXPECT_EQ(value(tokens.StoreToken("srv", kTokenB, {.client = "10.0.0.1", .clientQuota = 2}, &expires)), TS::Store::Claimed);
  EXPECT_EQ(value(tokens.StoreToken("srv", kTokenB, {.operatorCall = true}, &expires)), TS::Store::Ok);
  EXPECT_EQ(expires, now.Plus(kBootstrapTokenLifetime));
  EXPECT_EQ(value(tokens.ReadToken("srv", true)).token, kTokenB);  // unclaimed again, claimed now

  // Bootstrap: the token, then the registration with its keys, its times moved, the token claimed.
  ServerRegistration out;
  EXPECT_EQ(value(tokens.Bootstrap("srv", kTokenA, &out)), TS::Boot::Mismatch);
  EXPECT_EQ(value(tokens.Bootstrap("nobody", kTokenA, &out)), TS::Boot::NoToken);
  now = now.Plus(std::chrono::seconds(100));
  ASSERT_EQ(value(tokens.Bootstrap("srv", kTokenB, &out)), TS::Boot::Ok);
  EXPECT_EQ(out.Fingerprint, "a-b-c-d");
  EXPECT_EQ(out.Ed25519Private, reg.Ed25519Private);
  EXPECT_EQ(out.BootstrapToken, kTokenB);
  EXPECT_EQ(out.LastSeen, now);
  EXPECT_EQ(out.ExpiresAt, now.Plus(kRegistrationLifetime));
  // Heartbeats move the times.
  now = now.Plus(std::chrono::seconds(50));
  EXPECT_TRUE(value(tokens.Heartbeat("srv", &expires)));
  EXPECT_EQ(expires, now.Plus(kRegistrationLifetime));
  EXPECT_FALSE(value(tokens.Heartbeat("nobody", &expires)));
  std::vector<ServerRegistration> listed = value(tokens.List());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LastSeen, now);

  // Tokens strangers store for servers nobody registered: capped per client.
  EXPECT_EQ(value(tokens.StoreToken("loose1", kTokenA, {.client = "10.0.0.9", .clientQuota = 1}, &expires)), TS::Store::Ok);
  EXPECT_EQ(value(tokens.StoreToken("loose2", kTokenA, {.client = "10.0.0.9", .clientQuota = 1}, &expires)),
            TS::Store::ClientQuota);
  // A stranger's token starts claimed (its setter knows it): nobody reads or replaces it without the
  // access token; for a server nobody registered it lives a day.
  EXPECT_EQ(value(tokens.StoreToken("loose1", kTokenB, {.client = "10.0.0.9", .clientQuota = 1}, &expires)),
            TS::Store::Claimed);
  EXPECT_EQ(value(tokens.ReadToken("loose1", true)).status, TS::Read::Claimed);
  TS::TokenReply looseRead = value(tokens.ReadToken("loose1", false));
  EXPECT_EQ(looseRead.token, kTokenA);
  EXPECT_EQ(looseRead.expiresAt, now.Plus(kLooseTokenLifetime));
  // Registering the server takes the token out of the client's count.
  ServerRegistration loose = reg;
  loose.ServerID = "loose1";
  ASSERT_TRUE(value(tokens.Register(loose)));
  EXPECT_EQ(value(tokens.StoreToken("loose2", kTokenA, {.client = "10.0.0.9", .clientQuota = 1}, &expires)), TS::Store::Ok);

  // An expired token is refused and forgotten.
  now = now.Plus(kBootstrapTokenLifetime + std::chrono::seconds(1));
  EXPECT_EQ(value(tokens.Bootstrap("loose2", kTokenA, &out)), TS::Boot::Expired);
  EXPECT_EQ(value(tokens.ReadToken("loose2", false)).status, TS::Read::NoServer);

  // Removal: the registration and its token; its client's place comes back.
  EXPECT_EQ(value(tokens.Remove("srv")), TS::Removal::Ok);
  EXPECT_EQ(value(tokens.Remove("srv")), TS::Removal::NoServer);
  EXPECT_EQ(value(tokens.ReadToken("srv", false)).status, TS::Read::NoServer);
  EXPECT_EQ(value(tokens.StoreToken("loose3", kTokenA, {.client = "10.0.0.9", .clientQuota = 1}, &expires)), TS::Store::Ok);
}

TEST(TokenDatabaseContract, LooseTokensGoAfterADayInTheFile) {
  orv42::testing::ScratchDir dir;
  WallTime now{1797326995, 0};
  TokenStore tokens("data/orv42/tokens.json", [&] { return now; });
  tokens.loadTokens();
  looseTokensGoAfterADay(tokens, now);
}

TEST_F(SharedAuths, LooseTokensGoAfterADayInTheStore) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  WallTime now{1797326995, 0};
  RedisTokens tokens(pool, [&] { return now; });
  looseTokensGoAfterADay(tokens, now);
}

TEST(TokenDatabaseContract, TheFile) {
  orv42::testing::ScratchDir dir;
  WallTime now{1797326995, 0};
  TokenStore tokens("data/orv42/tokens.json", [&] { return now; });
  tokens.loadTokens();
  tokensKeepTheContract(tokens, now);
}

TEST_F(SharedAuths, TheTokenDatabaseKeepsTheContractAndClaimsOnceAcrossReplicas) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  WallTime now{1797326995, 0};
  RedisTokens tokens(pool, [&] { return now; });
  tokensKeepTheContract(tokens, now);

  // The export is the token file's form and reads back.
  TokenDatabase exported = tokens.Export().value();
  EXPECT_TRUE(exported.Servers.contains("loose1"));
  EXPECT_TRUE(DecodeTokenDatabase(exported.ToJSON()));

  // Claim-once across replicas: of simultaneous first readers on two replicas, exactly one gets it.
  store::RedisPool other(address());
  ASSERT_TRUE(other.Connect());
  RedisTokens b(other, [&] { return now; });
  for (int round = 0; round < 20; ++round) {
    ServerRegistration reg;
    reg.ServerID = "race-" + std::to_string(round);
    reg.BootstrapToken = kTokenA;
    reg.TokenExpiresAt = now.Plus(kBootstrapTokenLifetime);
    ASSERT_TRUE(tokens.Register(reg));
    std::atomic<int> got{0};
    std::thread ta([&] { got += tokens.ReadToken(reg.ServerID, true).value().status == TokenStore::Read::Ok; });
    std::thread tb([&] { got += b.ReadToken(reg.ServerID, true).value().status == TokenStore::Read::Ok; });
    ta.join();
    tb.join();
    EXPECT_EQ(got.load(), 1) << reg.ServerID;
  }
}


// What polls answered, for a test to wait on.
struct Polls {
  std::mutex lock;
  std::vector<support::Result<PollOutcome>> answers;

  SetupStore::PollDone slot(std::size_t* index) {
    return [this, index](support::Result<PollOutcome> outcome) {
      std::lock_guard guard(lock);
      *index = answers.size();
      answers.push_back(std::move(outcome));
    };
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return answers.size();
  }
  PollOutcome at(std::size_t i) {
    std::lock_guard guard(lock);
    return answers.at(i).value();
  }
};

core::ServerSetupResult setupResult(std::string serverID) {
  core::ServerSetupResult result;
  result.ServerID = std::move(serverID);
  result.Fingerprint = "fp";
  return result;
}

// A store of capacity 2 and lifetime 24 h, and how to move its clocks on (the poll waits and the
// deadlines).
void setupsKeepTheContract(SetupStore& store, const std::function<void(std::chrono::milliseconds)>& advance) {
  using Kind = PollOutcome::Kind;
  ASSERT_EQ(store.Start("a", "10.1.1.1:8", "tok-a", "10.0.0.1", 1, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  EXPECT_EQ(store.Start("b", "", "tok-b", "10.0.0.1", 1, Caller::Stranger)->refusal, SetupStore::Refusal::ClientQuota);
  ASSERT_EQ(store.Start("b", "", "tok-b", "", 0, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  // Full, and every set-up polled (or started) too recently to count as abandoned.
  EXPECT_EQ(store.Start("c", "", "tok-c", "", 0, Caller::Stranger)->refusal, SetupStore::Refusal::Full);
  advance(500ms);
  std::optional<SetupSnapshot> a = store.Load("a").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Address, "10.1.1.1:8");
  EXPECT_EQ(a->RegistrationToken, "tok-a");
  EXPECT_EQ(a->MillisecondsLeft, 24 * 3600 * 1000 - 500);
  EXPECT_FALSE(a->Expired);
  EXPECT_FALSE(a->TokenSpent);
  EXPECT_FALSE(store.Load("nope").value());

  // The registration token: held by one registration at a time, spent by a success.
  EXPECT_FALSE(*store.ClaimRegistrationToken("a", "tok-b"));
  EXPECT_FALSE(*store.ClaimRegistrationToken("nope", "tok-a"));
  EXPECT_TRUE(*store.ClaimRegistrationToken("a", "tok-a"));
  EXPECT_FALSE(*store.ClaimRegistrationToken("a", "tok-a"));
  store.ReleaseRegistrationToken("a", false);
  EXPECT_TRUE(*store.ClaimRegistrationToken("a", "tok-a"));
  store.ReleaseRegistrationToken("a", true);
  EXPECT_FALSE(*store.ClaimRegistrationToken("a", "tok-a"));
  EXPECT_TRUE(store.Load("a")->value().TokenSpent);

  // A result with no poll waiting is dropped; with one it answers that poll, which takes the set-up.
  EXPECT_EQ(*store.OfferResult("nope", setupResult("s")), SetupStore::Offered::NoSetup);
  EXPECT_EQ(*store.OfferResult("a", setupResult("s")), SetupStore::Offered::NoPoll);
  Polls polls;
  std::size_t missing = 0, first = 0, second = 0, third = 0;
  (void)store.Poll("nope", 30s, polls.slot(&missing));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 1; }, "the poll of an unknown code"));
  EXPECT_EQ(polls.at(missing).kind, Kind::NotFound);
  (void)store.Poll("a", 30s, polls.slot(&first));
  std::function<bool()> evict = store.Poll("a", 30s, polls.slot(&second));
  // Only the newest poll waits.
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 2; }, "the older poll's answer"));
  EXPECT_EQ(polls.at(first).kind, Kind::Pending);
  EXPECT_FALSE(polls.at(first).timedOut);
  EXPECT_EQ(*store.OfferResult("a", setupResult("srv-a")), SetupStore::Offered::Delivered);
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 3; }, "the result"));
  EXPECT_EQ(polls.at(second).kind, Kind::Result);
  EXPECT_NE(polls.at(second).resultJSON.find("\"server_id\":\"srv-a\""), std::string::npos);
  EXPECT_FALSE(evict());  // answered already
  EXPECT_FALSE(store.Load("a").value());

  // The wait runs out; a poll given up for its connection says so.
  (void)store.Poll("b", 30s, polls.slot(&third));
  advance(30s);
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 4; }, "the end of the wait"));
  EXPECT_EQ(polls.at(third).kind, Kind::Pending);
  EXPECT_TRUE(polls.at(third).timedOut);
  std::size_t fourth = 0, fifth = 0;
  std::function<bool()> giveUp = store.Poll("b", 30s, polls.slot(&fourth));
  EXPECT_TRUE(giveUp());
  EXPECT_FALSE(giveUp());
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 5; }, "the given-up poll"));
  EXPECT_TRUE(polls.at(fourth).closeConnection);

  // A set-up removed while a poll waits answers it with nothing.
  (void)store.Poll("b", 30s, polls.slot(&fifth));
  ASSERT_TRUE(store.RemoveAndClose("b"));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 6; }, "the closed set-up's poll"));
  EXPECT_EQ(polls.at(fifth).kind, Kind::Result);
  EXPECT_EQ(polls.at(fifth).resultJSON, "null");

  // A full store evicts the set-up abandoned longest; its code then reads as expired.
  ASSERT_EQ(store.Start("d", "", "t", "", 0, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(PendingSetups::kAbandonedAfter));
  ASSERT_EQ(store.Start("e", "", "t", "", 0, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  SetupStore::Started f = store.Start("f", "", "t", "", 0, Caller::Stranger).value();
  EXPECT_EQ(f.refusal, SetupStore::Refusal::None);
  EXPECT_EQ(f.evictedCode, "d");
  EXPECT_TRUE(*store.WasEvicted("d"));
  EXPECT_FALSE(*store.WasEvicted("e"));
  std::size_t sixth = 0;
  (void)store.Poll("d", 30s, polls.slot(&sixth));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 7; }, "the evicted code's poll"));
  EXPECT_EQ(polls.at(sixth).kind, Kind::Expired);

  // A set-up with a poll waiting is alive however long ago it began; the operator is refused by no
  // cap, not even when nothing can be evicted.
  std::size_t seventh = 0;
  (void)store.Poll("e", 10min, polls.slot(&seventh));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(PendingSetups::kAbandonedAfter));
  SetupStore::Started g = store.Start("g", "", "t", "", 0, Caller::Stranger).value();
  EXPECT_EQ(g.refusal, SetupStore::Refusal::None);
  EXPECT_EQ(g.evictedCode, "f");
  EXPECT_EQ(store.Start("h", "", "t", "10.0.0.9", 5, Caller::Stranger)->refusal, SetupStore::Refusal::Full);
  SetupStore::Started h = store.Start("h", "", "t", "", 0, Caller::Operator).value();
  EXPECT_EQ(h.refusal, SetupStore::Refusal::None);
  EXPECT_EQ(h.evictedCode, "");
  EXPECT_TRUE(store.Load("e").value());
  EXPECT_TRUE(store.Load("h").value());
  ASSERT_TRUE(store.RemoveAndClose("e"));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 8; }, "the last poll"));
}

TEST(SetupStoreContract, ThisProcess) {
  ManualClock clock;
  LocalSetups store(clock, 24h, 2);
  setupsKeepTheContract(store, [&](std::chrono::milliseconds d) { clock.Advance(d); });
}

TEST_F(SharedAuths, SetUpsKeepTheContract) {
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  ManualClock waits;
  RedisSetups store(pool, waits, 24h, 2, clock);
  ASSERT_TRUE(store.Listen(5s));
  setupsKeepTheContract(store, [&](std::chrono::milliseconds d) {
    now += d.count();
    waits.Advance(d);
  });
}

TEST_F(SharedAuths, ASetUpPolledOnOneReplicaHearsARegistrationOnAnother) {
  store::RedisPool poolA(address()), poolB(address());
  ASSERT_TRUE(poolA.Connect());
  ASSERT_TRUE(poolB.Connect());
  ManualClock waits;
  RedisSetups a(poolA, waits, 24h, 10, clock), b(poolB, waits, 24h, 10, clock);
  ASSERT_TRUE(a.Listen(5s));
  ASSERT_TRUE(b.Listen(5s));
  ASSERT_EQ(a.Start("code", "", "tok", "10.0.0.1", 1, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  // The per-client cap counts the other replica's set-ups.
  EXPECT_EQ(b.Start("other", "", "tok", "10.0.0.1", 1, Caller::Stranger)->refusal, SetupStore::Refusal::ClientQuota);

  Polls polls;
  std::size_t onA = 0, onB = 0;
  (void)a.Poll("code", 30s, polls.slot(&onA));
  // A newer poll on the other replica takes over.
  (void)b.Poll("code", 30s, polls.slot(&onB));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 1; }, "the older poll on A"));
  EXPECT_EQ(polls.at(onA).kind, PollOutcome::Kind::Pending);
  std::size_t again = 0;
  (void)a.Poll("code", 30s, polls.slot(&again));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 2; }, "the poll on B, now older"));
  EXPECT_EQ(polls.at(onB).kind, PollOutcome::Kind::Pending);
  // The registration on B wakes the poll on A.
  EXPECT_EQ(*b.OfferResult("code", setupResult("srv")), SetupStore::Offered::Delivered);
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == 3; }, "the result on A"));
  EXPECT_EQ(polls.at(again).kind, PollOutcome::Kind::Result);
  EXPECT_FALSE(b.Load("code").value());

  // A result left while no replica listened (the polling replica died) goes to the next poll.
  ASSERT_EQ(a.Start("late", "", "tok", "", 0, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  {
    store::RedisPool poolC(address());
    ASSERT_TRUE(poolC.Connect());
    RedisSetups c(poolC, waits, 24h, 10, clock);
    ASSERT_TRUE(c.Listen(5s));
    std::size_t dying = 0;
    (void)c.Poll("late", 30s, polls.slot(&dying));
  }  // gone without giving the poll up
  EXPECT_EQ(*b.OfferResult("late", setupResult("srv-late")), SetupStore::Offered::Delivered);
  std::size_t next = 0;
  const std::size_t before = polls.count();
  (void)b.Poll("late", 30s, polls.slot(&next));
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return polls.count() == before + 1; }, "the next poll"));
  EXPECT_EQ(polls.at(next).kind, PollOutcome::Kind::Result);
  EXPECT_NE(polls.at(next).resultJSON.find("srv-late"), std::string::npos);
}

// ---- All stores ------------------------------------------------------------------------------------------

TEST_F(SharedAuths, TheKeysInTheStoreKeepTheirNames) {
  // Replicas of different versions share one store during an upgrade: each store keeps its data under
  // the names earlier versions read.
  store::RedisPool pool(address());
  ASSERT_TRUE(pool.Connect());
  RedisAuths auths(pool, 300s, 10, clock);
  ASSERT_EQ(auths.Start(login("k1", "10.0.0.7", 5)), AuthStore::Started::Ok);
  ManualClock waits;
  RedisSetups setups(pool, waits, 24h, 10, clock);
  ASSERT_EQ(setups.Start("s1", "", "tok", "10.0.0.7", 5, Caller::Stranger)->refusal, SetupStore::Refusal::None);
  RedisSessions sessions(pool, 400ms, 2, clock);
  ASSERT_TRUE(*sessions.Store("console-token", "words"));
  RedisApprovalKeys keys(pool, 2);
  ASSERT_EQ(keys.Enroll("u:a.duvo", keyOf(1)), ApprovalKeyStore::Enrolment::Enrolled);
  RedisTokens tokens(pool);
  ServerRegistration reg;
  reg.ServerID = "srv-k";
  reg.BootstrapToken = "t";
  reg.TokenExpiresAt = tokens.Now().Plus(kBootstrapTokenLifetime);
  reg.ExpiresAt = tokens.Now().Plus(kRegistrationLifetime);
  ASSERT_TRUE(tokens.Register(reg));
  ASSERT_EQ(tokens.StoreToken("loose-k", "t2", TokenStore::Storer{.client = "10.0.0.7", .clientQuota = 5}, nullptr),
            TokenStore::Store::Ok);

  for (const char* key : {"orv42:auth:k1", "orv42:auths", "orv42:auths:client:10.0.0.7", "orv42:setup:s1",
                          "orv42:setups", "orv42:setups:polled", "orv42:setups:per-client", "orv42:sessions",
                          "orv42:approval-keys", "orv42:servers", "orv42:servers:seen", "orv42:servers:token",
                          "orv42:tokens", "orv42:tokens:claimed", "orv42:tokens:loose", "orv42:tokens:owner",
                          "orv42:tokens:per-client", "orv42:tokens:loose-expiry"}) {
    EXPECT_EQ(pool.Command({"EXISTS", key})->integer, 1) << key;
  }
  EXPECT_EQ(pool.Command({"KEYS", "orv42:session:*"})->elements.size(), 1u);
  // The records keep their fields.
  EXPECT_EQ(pool.Command({"HGET", "orv42:auth:k1", "user"})->text, "u:x.duvo");
  EXPECT_EQ(pool.Command({"HGET", "orv42:setup:s1", "use"})->text, "free");
  EXPECT_EQ(pool.Command({"HGET", "orv42:setups:per-client", "10.0.0.7"})->text, "1");
}

}  // namespace
}  // namespace orv42::web
