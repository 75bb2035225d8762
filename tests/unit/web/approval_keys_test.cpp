// Enrolled approval keys in process: the key file (its form, a failed save, an unreadable or planted
// file, leftovers of a killed save, the cap), the enrolment and revocation routes, and the approvals
// an enrolled identity refuses. The approvals that reach a login server run end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"
#include "internal/orv42/web/areas/login_approval/login_approval.h"
#include "internal/orv42/web/frame/server.h"
#include "tests/unit/common/scratch_dir.h"

namespace orv42::web {
namespace {

namespace fs = std::filesystem;
using support::WallTime;

// The token the test server is given. Requests carry it in their query, and those sent without it
// are the ones that expect 401.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The first row of the approval-key vectors: the base proof of "correct horse battery staple", user 1
// of that proof, and the user's approval key.
constexpr const char* kProof = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a";
constexpr const char* kUser = "frana.talentane:pass-roof.duvo";
// Signs approvals that kKey verifies. The two belong together with kProof and kUser, so none of
// the four can be changed alone.
constexpr const char* kSeed = "774c3c70b1de9f859424860bc13e9523a201ee7f488568768e0eca2dbe1b71b5";
constexpr const char* kKey = "fcd7583274836a1529e542f8bc893b67ad4e96e6bda7cb5490b18aa1a8725ba1";
// A relative path, resolved against the current directory. The tests therefore set up their
// ScratchDir before they create a store.
constexpr const char* kPath = "data/orv42/approval-keys.json";

using orv42::testing::ScratchDir;

std::string readFile(const fs::path& path) { return orv42::testing::ReadWholeFile(path); }
void writeFile(const fs::path& path, const std::string& text) { orv42::testing::WriteWholeFile(path, text); }

// The same fill byte gives the same key each time, and different bytes give different keys, so a
// test can name its keys by small numbers.
core::ApprovalPublicKey keyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> seed(32, fill);
  return core::ApprovalPublicKeyOf(seed).value();
}

// A fixed time for the stores' clock. Both the day expected in "enrolled_at" and the suffix of the
// file kept aside follow from this number.
const WallTime kNow{1797326995, 0};

TEST(ApprovalKeyStoreTest, EnrolSaveReloadConflictRevoke) {
  ScratchDir dir;
  const core::ApprovalPublicKey a = keyOf(1), b = keyOf(2);
  {
    // This store lives in a block of its own, so the checks further down depend on what reached
    // the file and not on its memory.
    ApprovalKeyFile store(kPath, 10, [] { return kNow; });
    // There is no file yet; loading then simply leaves the store empty.
    store.Load();
    WallTime at;
    EXPECT_EQ(store.Enroll("u:a.duvo", a, &at), ApprovalKeyStore::Enrolment::Enrolled);
    EXPECT_EQ(at.seconds, kNow.seconds);
    // Enrolling the same key again is no conflict but has a result of its own; only a different
    // key for the same identity is refused.
    EXPECT_EQ(store.Enroll("u:a.duvo", a), ApprovalKeyStore::Enrolment::AlreadyEnrolled);
    EXPECT_EQ(store.Enroll("u:a.duvo", b), ApprovalKeyStore::Enrolment::Conflict);
    EXPECT_EQ(store.Enroll("u:b.duvo", b), ApprovalKeyStore::Enrolment::Enrolled);
    EXPECT_EQ(store.Lookup("u:a.duvo")->value().PublicKey, a);
  }
  struct stat st {};
  ASSERT_EQ(::stat(kPath, &st), 0);
  // The mask leaves just the permission bits. Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(kPath);
  EXPECT_NE(text.find("\"approval_keys\""), std::string::npos) << text;
  // The space after the colon is part of the expected form, so a change of the JSON layout shows
  // up here.
  EXPECT_NE(text.find("\"public_key\": \"" + support::HexEncode(a) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"enrolled_at\": \"2026-12-15T"), std::string::npos) << text;

  ApprovalKeyFile again(kPath, 10, [] { return kNow; });
  again.Load();
  // Stops the test if the reload lost an entry, since the lookups below open their results without
  // asking.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.Lookup("u:b.duvo")->value().PublicKey, b);
  EXPECT_EQ(again.Revoke("u:a.duvo"), ApprovalKeyStore::Revocation::Revoked);
  EXPECT_EQ(again.Revoke("u:a.duvo"), ApprovalKeyStore::Revocation::NotEnrolled);
  // Revoked, the identity takes another key.
  EXPECT_EQ(again.Enroll("u:a.duvo", b), ApprovalKeyStore::Enrolment::Enrolled);
  // A third store shows that the revocation and the new enrolment were saved too, and not only the
  // first two entries.
  ApprovalKeyFile third(kPath);
  third.Load();
  EXPECT_EQ(third.Lookup("u:a.duvo")->value().PublicKey, b);
}

TEST(ApprovalKeyStoreTest, CapAndFailedSavesChangeNothing) {
  ScratchDir dir;
  // A cap of two, so the third identity already meets a full store.
  ApprovalKeyFile store(kPath, 2, [] { return kNow; });
  EXPECT_EQ(store.Enroll("u:1.duvo", keyOf(1)), ApprovalKeyStore::Enrolment::Enrolled);
  EXPECT_EQ(store.Enroll("u:2.duvo", keyOf(2)), ApprovalKeyStore::Enrolment::Enrolled);
  EXPECT_EQ(store.Enroll("u:3.duvo", keyOf(3)), ApprovalKeyStore::Enrolment::Full);
  EXPECT_EQ(store.Enroll("u:1.duvo", keyOf(1)), ApprovalKeyStore::Enrolment::AlreadyEnrolled);  // no new place
  // A revocation gives its place back, which lets the identity refused above enrol next.
  EXPECT_EQ(store.Revoke("u:2.duvo"), ApprovalKeyStore::Revocation::Revoked);
  EXPECT_EQ(store.Enroll("u:3.duvo", keyOf(3)), ApprovalKeyStore::Enrolment::Enrolled);

  // The data directory replaced by a file: no save can succeed, and neither change is made.
  const std::string before = readFile(kPath);
  // With a plain file named "data", nothing below that name can be opened or created, so each save
  // fails whatever rights the test runs with.
  fs::rename("data", "data-moved");
  writeFile("data", "not a directory");
  EXPECT_EQ(store.Revoke("u:1.duvo"), ApprovalKeyStore::Revocation::SaveFailed);
  // The entry must still be in memory after the failed save; otherwise the running store and its
  // file would disagree.
  EXPECT_TRUE(store.Lookup("u:1.duvo")->has_value());
  // The failed revocation freed no place: "u:1.duvo" and "u:3.duvo" still fill the cap of two. The
  // answer is Full and not SaveFailed, so the cap is checked before a save is tried.
  EXPECT_EQ(store.Enroll("u:4.duvo", keyOf(4)), ApprovalKeyStore::Enrolment::Full);
  EXPECT_EQ(store.Revoke("u:3.duvo"), ApprovalKeyStore::Revocation::SaveFailed);
  EXPECT_FALSE(store.lastSaveError().empty());
  fs::remove("data");
  fs::rename("data-moved", "data");
  // The file that was moved away and back is the same byte for byte.
  EXPECT_EQ(readFile(kPath), before);
  // With the directory back, the very revocation that failed goes through, and the success clears
  // the error kept from before.
  EXPECT_EQ(store.Revoke("u:3.duvo"), ApprovalKeyStore::Revocation::Revoked);
  EXPECT_TRUE(store.lastSaveError().empty());
}

TEST(ApprovalKeyStoreTest, UnreadablePlantedAndLeftoverFiles) {
  ScratchDir dir;
  // Damaged: loaded as empty, kept aside at the first save, never overwritten.
  const std::pair<const char*, std::string> damaged[] = {
      {"not JSON", "{\"approval_keys\": {"},
      {"short key", R"({"approval_keys":{"u:a.duvo":{"public_key":"abcd","enrolled_at":""}}})"},
      {"bad time", R"({"approval_keys":{"u:a.duvo":{"public_key":")" + std::string(kKey) + R"(","enrolled_at":"yesterday"}}})"},
  };
  for (const auto& [what, text] : damaged) {
    SCOPED_TRACE(what);
    // Each round starts afresh; the file kept aside in the round before would otherwise still be
    // there.
    fs::remove_all("data");
    writeFile(kPath, text);
    // Named like the temporary file of a save that was cut off before it finished. It has to be
    // gone once the store is loaded.
    writeFile(std::string(kPath) + ".tmp-0123456789ab", "half a save");
    ApprovalKeyFile store(kPath, 10, [] { return kNow; });
    store.Load();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(fs::exists(std::string(kPath) + ".tmp-0123456789ab")) << "leftover of a killed save";
    EXPECT_EQ(store.Enroll("u:b.duvo", keyOf(1)), ApprovalKeyStore::Enrolment::Enrolled);
    // The old text survives unchanged under a name ending in the clock's seconds, so the operator
    // can still get at it.
    EXPECT_EQ(readFile(std::string(kPath) + ".corrupt-" + std::to_string(kNow.seconds)), text);
    ApprovalKeyFile reloaded(kPath);
    reloaded.Load();
    // The file now holds just the new entry; nothing of the damaged one was carried over.
    EXPECT_EQ(reloaded.size(), 1u);
  }
  // A symbolic link at the name is neither read nor written through.
  fs::remove_all("data");
  writeFile("elsewhere.json", R"({"approval_keys":{}})");
  fs::create_directories("data/orv42");
  // The target has to be absolute: a relative one would be looked up from the directory of the
  // link, not from the current one.
  fs::create_symlink(fs::absolute("elsewhere.json"), kPath);
  ApprovalKeyFile store(kPath, 10, [] { return kNow; });
  store.Load();
  // The enrolment succeeds although a link stands at the name, because the save replaces the link
  // itself with a regular file.
  EXPECT_EQ(store.Enroll("u:c.duvo", keyOf(2)), ApprovalKeyStore::Enrolment::Enrolled);
  EXPECT_EQ(readFile("elsewhere.json"), R"({"approval_keys":{}})");
  EXPECT_FALSE(fs::is_symlink(kPath));
}

// ---- Routes ---------------------------------------------------------------------------------------------

class KeyService {
 public:
  KeyService() {
    FileSet files;
    // The real page from the source tree, since the tests look in the answer for the attributes
    // the server fills in.
    m_verifyPage = readFile(fs::path(ORV42_SOURCE_DIR) / "cmd/orv42/frontend/verify.html");
    files["verify.html"] = m_verifyPage;
    // The tests here don't request these two pages, so empty texts will do.
    files["register-identity.html"] = "";
    files["register-server.html"] = "";
    server = std::make_unique<Server>(std::move(files), false, logger,
                                      ServerOptions{.clock = &clock, .approvalKeys = &keys});
    server->SetToken(kToken);
  }
  // Hands the request straight to Serve, without a socket. The target is split into path and query
  // the way it would arrive in a request line, so the token can simply be part of it.
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = target;
    EXPECT_TRUE(ParseTarget(target, r.path, r.rawQuery));
    r.headers = {{"Host", "127.0.0.1:9990"}};
    r.remoteAddr = "127.0.0.1:5555";
    r.body.assign(body);
    return server->Serve(r);
  }
  // An answer that doesn't decode fails the test and prints its body. A key that is absent leaves
  // the string empty.
  static std::string field(const Response& r, const char* key) {
    std::string value;
    EXPECT_TRUE(support::DecodeJSONObject(r.body, {{key, &value}})) << r.body;
    return value;
  }
  // A number of the answer; -1 when it has none.
  static std::int64_t number(const Response& r, const char* key) {
    std::int64_t value = -1;
    EXPECT_TRUE(support::DecodeJSONObject(r.body, {{key, &value}})) << r.body;
    return value;
  }
  // Starts a login and returns its code. The server address and ID are fixed here, and a valid
  // signature has to cover exactly these two values.
  std::string startLogin(const std::string& user) {
    Response r = call("POST", "/api/auth/init",
                      R"({"username":")" + user + R"(","server_addr":"127.0.0.1:1","server_id":"srv-1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return field(r, "code");
  }

  // The order of the members matters. The scratch directory comes before the key file, and the
  // server, which holds pointers to the clock and the keys, comes last, so it is destroyed first.
  ScratchDir dir;
  ManualClock clock;
  ApprovalKeyFile keys{kPath};
  audit::Logger logger{true};
  std::string m_verifyPage;
  std::unique_ptr<Server> server;
};

// The extra text goes in unchanged just before the closing brace, so it must be empty or begin
// with a comma, such as ,"mode":0. The index is written as a number, without quotes.
std::string enrolBody(const std::string& extra, std::int64_t index = 1, const std::string& key = kKey) {
  return R"({"proof":")" + std::string(kProof) + R"(","index":)" + std::to_string(index) + R"(,"approval_key":")" +
         key + "\"" + extra + "}";
}

TEST(ApprovalKeyRoutesTest, EnrolmentBindsTheProofsIdentityOnly) {
  KeyService s;
  const std::string route = std::string("/api/identity/approval-key?token=") + kToken;
  struct Refused {
    const char* what;
    std::string body;
    int status;
    const char* error;
  };
  const std::string otherKey = support::HexEncode(keyOf(9));
  // Indices 1 to 999 are allowed, so 0 and 1000 are the nearest values outside. The key of 64
  // letters "g" has the right length and fails only for not being hex.
  const Refused refused[] = {
      {"index 0", enrolBody("", 0), 400, "Index must be between 1 and 999"},
      {"device index", enrolBody("", 1000), 400, "Index must be between 1 and 999"},
      {"short key", enrolBody("", 1, "abcd"), 400, "Invalid approval key"},
      {"key not hex", enrolBody("", 1, std::string(64, 'g')), 400, "Invalid approval key"},
      {"no proof", R"({"index":1,"approval_key":")" + std::string(kKey) + "\"}", 400, "Proof required"},
      {"short proof", R"({"proof":"abcd","index":1,"approval_key":")" + std::string(kKey) + "\"}", 400,
       "Invalid proof length"},
      {"another identity on show", enrolBody(R"(,"user":"someone.else:a-b.duvo")"), 400,
       "The secret and passphrase give another identity than the one on show"},
      {"not JSON", "{", 400, "Invalid request format"},
  };
  for (const Refused& r : refused) {
    Response reply = s.call("POST", route, r.body);
    EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
    EXPECT_EQ(KeyService::field(reply, "error"), r.error) << r.what;
  }
  // Checked after the whole table: not one of the refused requests may have left an entry behind.
  EXPECT_EQ(s.keys.size(), 0u);
  // The body is a valid one, so the missing token alone causes the refusal.
  EXPECT_EQ(s.call("POST", "/api/identity/approval-key", enrolBody("")).status, 401);

  // The console asks whether the identity on show has a key: with the token only, and for a user.
  const std::string status = std::string("/api/identity/approval-key/status?token=") + kToken;
  const std::string userBody = R"({"user":")" + std::string(kUser) + "\"}";
  EXPECT_EQ(s.call("POST", "/api/identity/approval-key/status", userBody).status, 401);
  // A missing user, an empty user and broken JSON all get the same status.
  for (const char* body : {"{}", R"({"user":""})", "{"}) EXPECT_EQ(s.call("POST", status, body).status, 400) << body;
  // Kept for later: after the revocation the status answer must be the same as this one.
  Response none = s.call("POST", status, userBody);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"success":true,"user":")" + std::string(kUser) + R"(","enrolled":false})" "\n");

  // Naming the user is optional. When it is given, it must match the identity that the proof and
  // index lead to, as it does here.
  Response enrolled = s.call("POST", route, enrolBody(R"(,"user":")" + std::string(kUser) + R"(","mode":0)"));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  Response known = s.call("POST", status, userBody);
  // The time is taken from the enrolment's answer, so both routes must report the same one and the
  // test needs no fixed time.
  EXPECT_EQ(known.body, R"({"success":true,"user":")" + std::string(kUser) + R"(","enrolled":true,"approval_key":")" +
                            std::string(kKey) + R"(","enrolled_at":")" + KeyService::field(enrolled, "enrolled_at") +
                            "\"}\n");
  EXPECT_EQ(KeyService::field(enrolled, "user"), kUser);
  EXPECT_EQ(KeyService::field(enrolled, "approval_key"), kKey);
  EXPECT_EQ(s.call("POST", route, enrolBody("")).status, 200);  // the same key again
  // Still the same identity but a different key: the first one stays until it is revoked.
  Response conflict = s.call("POST", route, enrolBody("", 1, otherKey));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(KeyService::field(conflict, "error"), "Approval key already enrolled - revoke it first");
  // Another index of the same proof is another identity.
  Response second = s.call("POST", route, enrolBody("", 2, otherKey));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(KeyService::field(second, "user"), kUser);

  const std::string revoke = std::string("/api/identity/approval-key/revoke?token=") + kToken;
  EXPECT_EQ(s.call("POST", "/api/identity/approval-key/revoke", R"({"user":")" + std::string(kUser) + "\"}").status, 401);
  EXPECT_EQ(s.call("POST", revoke, R"({"user":")" + std::string(kUser) + "\"}").status, 200);
  // A second revocation finds nothing to remove and says so, instead of reporting success again.
  Response gone = s.call("POST", revoke, R"({"user":")" + std::string(kUser) + "\"}");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(KeyService::field(gone, "error"), "No approval key enrolled for this identity");
  EXPECT_EQ(s.call("POST", status, userBody).body, none.body);
  EXPECT_EQ(s.call("POST", route, enrolBody("", 1, otherKey)).status, 200);  // revoked, then another key
}

TEST(ApprovalKeyRoutesTest, AnEnrolledIdentityRefusesUnsignedAndWronglySignedApprovals) {
  KeyService s;
  // Enrols through the store and not the route, as only the approvals matter here. The 64 hex
  // digits give 32 bytes, which must fit the fixed-size key, since std::copy doesn't check.
  ASSERT_EQ(s.keys.Enroll(kUser, [] {
    core::ApprovalPublicKey k{};
    const auto bytes = support::HexDecode(kKey).value();
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
  }()), ApprovalKeyStore::Enrolment::Enrolled);
  const std::string code = s.startLogin(kUser);

  // The page is told to sign.
  Response page = s.call("GET", "/verify/" + code + "?user=" + std::string(kUser));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(R"(data-approval-key="enrolled")"), std::string::npos);

  const std::vector<std::uint8_t> seed = support::HexDecode(kSeed).value();
  // The signature covers the login code, the user, the server address and the server ID. Passing
  // three of them in lets each case below change one value and keep the rest right.
  auto signedBy = [&](std::string_view login, std::string_view addr, std::string_view id) {
    return support::HexEncode(core::SignApproval(seed, login, kUser, addr, id).value());
  };
  // Without a signature the field is left out of the body altogether, not sent empty. The proof
  // and the fingerprint are fillers and the same in each request, so the answers differ only by
  // the signature and the state of the login.
  auto approve = [&](const std::string& signature) {
    std::string body = R"({"code":")" + code + R"(","proof":")" + std::string(64, 'a') + R"(","username":")" +
                       std::string(kUser) + R"(","fingerprint":"f")";
    if (!signature.empty()) body += R"(,"signature":")" + signature + "\"";
    return s.call("POST", "/api/auth/approve", body + "}");
  };
  Response malformed = approve("abcd");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(KeyService::field(malformed, "error"), "Invalid signature format");
  // All but the first are well-formed signatures by the right key, made over one wrong value. They
  // have to be refused for what they cover, with the same message as a missing signature.
  const std::pair<const char*, std::string> wrong[] = {
      {"no signature", ""},
      {"another login server", signedBy(code, "127.0.0.1:2", "srv-1")},
      {"another server ID", signedBy(code, "127.0.0.1:1", "srv-2")},
      {"another code", signedBy(std::string(64, '0'), "127.0.0.1:1", "srv-1")},
  };
  // The page shows the tries left, as does each refusal.
  auto pageTries = [&] {
    const std::string html = s.call("GET", "/verify/" + code + "?user=" + std::string(kUser)).body;
    const std::string open = R"(data-tries-left=")";
    const std::size_t at = html.find(open);
    // Takes a single character, which is enough as long as the number of tries stays below ten.
    return at == std::string::npos ? std::string("none") : html.substr(at + open.size(), 1);
  };
  // Still five after the malformed signature above: a request refused for its form with 400 uses
  // up no try.
  EXPECT_EQ(pageTries(), "5");
  std::int64_t left = kMaxFailedApprovals;
  for (const auto& [what, signature] : wrong) {
    Response r = approve(signature);
    EXPECT_EQ(r.status, 401) << what << ": " << r.body;
    EXPECT_EQ(KeyService::field(r, "error"), kApprovalNotVerified) << what;
    // The countdown happens inside this expectation, which evaluates its arguments once. The four
    // cases give 4, 3, 2 and 1, and the page check below compares with the lowered number.
    EXPECT_EQ(KeyService::number(r, "tries_left"), --left) << what;
    EXPECT_EQ(pageTries(), std::to_string(left)) << what;
    Response status = s.call("GET", "/api/auth/status?code=" + code);
    EXPECT_EQ(KeyService::field(status, "status"), "pending") << what;
  }
  // The fifth refusal cancels the login: nobody guesses on.
  Response last = approve(signedBy(code, "127.0.0.1:1", ""));
  EXPECT_EQ(last.status, 401);
  EXPECT_EQ(KeyService::number(last, "tries_left"), 0);
  EXPECT_EQ(KeyService::field(s.call("GET", "/api/auth/status?code=" + code), "status"), "expired");
  // This signature is the right one. It comes too late: the login is gone after the fifth refusal,
  // so the answer is 404 and not another 401.
  EXPECT_EQ(approve(signedBy(code, "127.0.0.1:1", "srv-1")).status, 404);

  // A user without a key gets the page that does not sign.
  const std::string other = s.startLogin("ada.lovelace:word-word.duvo");
  Response plain = s.call("GET", "/verify/" + other + "?user=ada.lovelace:word-word.duvo");
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find(R"(data-approval-key="none")"), std::string::npos);
}

}  // namespace
}  // namespace orv42::web
