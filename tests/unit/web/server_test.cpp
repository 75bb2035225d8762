// The web frame and the generation API, called in process and over loopback with a real client.
#include "internal/orv42/web/frame/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/web/transport/http_server.h"
#include "tests/unit/common/capture.h"
#include "tests/unit/common/json_file.h"
#include "tests/unit/common/wait_until.h"
#include "tests/unit/web/http_client.h"

namespace orv42::web {
namespace {

namespace fs = std::filesystem;
using orv42::testing::CaptureFd;

// Several tests derive near misses from this token: changing its last character keeps the length
// at 64 and alters one place, while appending a character leaves the whole token as a prefix.
const std::string kToken(64, 'a');
// The proof and the mnemonic below belong together: the proof routes are expected to answer or
// store exactly these nine words for this proof, so one can't be changed without the other. The
// proof is 64 hex digits, which lets tests drop or add one digit to fall just outside the accepted
// length.
const std::string kBaseProof = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a";
const std::string kBaseMnemonic = "unique rifle gather put dice light over panda south";

// Runs each test in a fresh working directory (the audit log is relative) with its own server.
class ServerTest : public ::testing::Test {
 protected:
  // The directory is changed before the server is built, so anything the server writes to a
  // relative path lands in the temporary directory.
  void SetUp() override {
    m_old = fs::current_path();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal. m_dir keeps a copy of the result because the array ends with
    // this method.
    char tmpl[] = "/tmp/orv42-web-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    fs::current_path(m_dir);
    // The lifetime and the clock's address are handed over here, at construction, so a derived
    // fixture has to change m_sessionLifetime before it calls this method. The files cover one
    // example of each extension that the static file test looks at.
    m_server = std::make_unique<Server>(FileSet{{"orv.html", m_page}, {"orv.js", "console.log(1);"}, {"orv.css", "b{}"},
                                                {"img/logo.svg", "<svg/>"}, {"f.woff2", "wOF2"}},
                                        false, m_logger,
                                        ServerOptions{.sessionLifetime = m_sessionLifetime, .clock = &m_clock});
    // The token is not part of the constructor's arguments. A test that replaces the server must
    // set it again before it sends requests that carry kToken.
    m_server->SetToken(kToken);
  }
  // The server goes first, while the directory and the clock it was given still exist. The process
  // then leaves the directory before it is removed, since the next SetUp asks for the current path
  // and that fails once the directory is gone.
  void TearDown() override {
    m_server.reset();
    fs::current_path(m_old);
    fs::remove_all(m_dir);
  }

  // Sends one request through Serve in process, without a socket. The target is split into path
  // and raw query first, because the server is handed a Request with those fields already filled.
  Response call(std::string method, std::string target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a Response.
    EXPECT_TRUE(ParseTarget(r.target, r.path, r.rawQuery));
    r.body.assign(body);
    r.headers = std::move(headers);
    // A bracketed IPv6 address with a port. The audit lines are expected to show it as ::1,
    // without brackets or port.
    r.remoteAddr = "[::1]:40000";
    CaptureFd err(2);  // audit lines
    Response response = m_server->Serve(r);
    m_auditText = err.Finish();
    return response;
  }
  // Puts the valid token in the query so that the request passes the guard and the route's own
  // checks decide the answer.
  Response post(const std::string& path, const std::string& body) { return call("POST", path + "?token=" + kToken, body); }

  // TOKEN stands twice to show that a placeholder is replaced at each place it occurs, and UNKNOWN
  // shows that a name the server has no value for stays in the page as it is.
  std::string m_page =
      "<html>{{TOKEN}}|{{VERSION}}|{{ALLOWED_CHARS}}|{{TIMEZONES}}|{{TOKEN}}|{{UNKNOWN}}</html>";
  std::chrono::milliseconds m_sessionLifetime{std::chrono::minutes(30)};
  // Time moves only when a test calls Advance, so session expiry can be tested to the millisecond
  // without sleeping. The clock is declared before m_server, which holds its address, and so is
  // destroyed after it.
  ManualClock m_clock;
  audit::Logger m_logger{true};
  std::unique_ptr<Server> m_server;
  // Holds the stderr output of the latest call alone. A test that looks at several requests has to
  // add the texts up itself.
  std::string m_auditText;
  fs::path m_old;
  std::string m_dir;
};

TEST_F(ServerTest, TokenGuardTakesTheQueryFirstAndComparesWholeTokens) {
  const std::string path = "/api/get-base-mnemonic-with-proof";
  const std::string body = R"({"proof":")" + kBaseProof + R"("})";
  std::string nearly = kToken;
  nearly.back() = 'b';
  struct Case {
    std::string query;
    std::string header;
    int status;
  };
  // An empty query or header means that the token is not sent there at all. The third row carries
  // the right token in the header but a near miss in the query, and is refused: a wrong query
  // token is not rescued by the header. The row with one extra character shows that a matching
  // prefix is not enough.
  const Case cases[] = {
      {kToken, "", 200},  {"", kToken, 200},     {nearly, kToken, 401}, {nearly, "", 401},
      {"", "", 401},      {kToken + "a", "", 401}, {"", nearly, 401},
  };
  std::string audited;
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("X-Access-Token", c.header);
    Response r = call("POST", path + (c.query.empty() ? "" : "?token=" + c.query), body, headers);
    audited += m_auditText;
    EXPECT_EQ(r.status, c.status) << c.query << " / " << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"Unauthorized\"}\n");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  // The guard answers whatever the method.
  EXPECT_EQ(call("GET", "/api/generate").status, 401);
  audited += m_auditText;
  // Each refusal is audited with path, method, client and status; the five identical ones in a row
  // make one line and a count.
  const std::string line = "] API: POST " + path + " from ::1 - Status: 401";
  // Rows three to seven of the table are the five refusals: the first is written out in full and
  // the other four become the count, 1 + 4 = 5.
  EXPECT_NE(audited.find(line + "\n"), std::string::npos) << audited;
  EXPECT_NE(audited.find(line + " … repeated 4 times\n"), std::string::npos) << audited;
  EXPECT_NE(audited.find("] API: GET /api/generate from ::1 - Status: 401\n"), std::string::npos) << audited;
}

TEST_F(ServerTest, ConsolePageHasItsPlaceholdersReplaced) {
  // DELETE is used on purpose: the console page is served without a check of the method.
  Response r = call("DELETE", "/?token=" + kToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<html>" + kToken + "|2.0.0|" + std::string(kAllowedChars) + "|" + std::string(kTimezones) + "|" +
                        kToken + "|{{UNKNOWN}}</html>");
  // The zones are one comma-separated string, so 35 commas mean 36 entries. Adding or removing a
  // zone means changing this number too.
  EXPECT_EQ(std::count(kTimezones.begin(), kTimezones.end(), ',') + 1, 36);
  EXPECT_EQ(kAllowedChars.size(), 68u);
  EXPECT_NE(m_auditText.find("] API: GET / from ::1 - Status: 200\n"), std::string::npos);
  // The token goes only to a request that already carries it (query or header).
  const std::string rest = "|2.0.0|" + std::string(kAllowedChars) + "|" + std::string(kTimezones) + "||{{UNKNOWN}}</html>";
  EXPECT_EQ(call("GET", "/").body, "<html>" + rest);
  // Dropping one 'a' and adding 'b' gives 64 characters again, so the token differs in content and
  // not in length. The page is still served, only without a token in it.
  EXPECT_EQ(call("GET", "/?token=" + kToken.substr(1) + "b").body, "<html>" + rest);
  // The 6 is the length of "<html>", so the comparison covers the tag and the first token and
  // leaves out the rest of the page.
  EXPECT_EQ(call("GET", "/", "", {{"X-Access-Token", kToken}}).body.substr(0, 6 + kToken.size()), "<html>" + kToken);
  // The console answers at "/" and index.html is no second name for it. The reply is the
  // plain-text 404, not a JSON error.
  Response missing = call("GET", "/index.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");
}

// A console asked for with a token that is not the service's (an old one, from before a restart) is
// told so, and is never given back the token it presented.
TEST_F(ServerTest, ConsolePageSaysWhetherItsTokenWasRefused) {
  // The fixture's server is replaced by one whose page also shows the token state. The old one is
  // destroyed first, so that two servers never share the manual clock.
  m_server.reset();
  m_server = std::make_unique<Server>(FileSet{{"orv.html", "<p>{{TOKEN}}|{{TOKEN_STATE}}</p>"}}, false, m_logger,
                                      ServerOptions{.sessionLifetime = m_sessionLifetime, .clock = &m_clock});
  m_server->SetToken(kToken);
  std::string old = kToken;
  old.back() = 'b';
  struct Case {
    std::string target;
    std::string header;
    std::string body;
  };
  // There are three states. Without a token, or with an empty token parameter, the state is
  // "none"; the service's token gives "valid" and is written back; a different one gives "refused"
  // and leaves the token's place empty.
  const Case cases[] = {
      {"/", "", "<p>|none</p>"},
      {"/?token=", "", "<p>|none</p>"},
      {"/?token=" + kToken, "", "<p>" + kToken + "|valid</p>"},
      {"/", kToken, "<p>" + kToken + "|valid</p>"},
      {"/?token=" + old, "", "<p>|refused</p>"},
      {"/", old, "<p>|refused</p>"},
      {"/?token=" + old, kToken, "<p>|refused</p>"},  // the query wins, as for the API
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("X-Access-Token", c.header);
    Response r = call("GET", c.target, "", headers);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target << " / " << c.header;
  }
}

TEST_F(ServerTest, StaticFilesByNameWithTheirTypes) {
  // The type follows from the file's extension. HTML is served here as bare "text/plain", so a
  // browser shows the source; the 404 replies are told apart by their added charset.
  const std::tuple<const char*, int, const char*> cases[] = {
      {"/static/orv.js", 200, "application/javascript"},
      {"/static/orv.css", 200, "text/css"},
      {"/static/img/logo.svg", 200, "image/svg+xml"},
      {"/static/f.woff2", 200, "font/woff2"},
      {"/static/orv.html", 200, "text/plain"},
      {"/static/", 404, "text/plain; charset=utf-8"},
      {"/static/missing.js", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& [target, status, type] : cases) {
    Response r = call("GET", target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.Header("Content-Type"), type) << target;
  }
  EXPECT_EQ(call("GET", "/static/orv.html").body, m_page);  // raw, placeholders kept
  EXPECT_EQ(call("GET", "/static/img/..").status, 301);   // unclean paths never reach the handler
  // The path is set by hand and the handler is called directly, past the step that answers unclean
  // paths with a redirect. The handler has to give 404 for such a path by itself.
  Request direct;
  direct.method = "GET";
  direct.path = "/static/../../etc/passwd";
  EXPECT_EQ(m_server->handleStatic(direct).status, 404);
}

TEST_F(ServerTest, HealthAndFixedAnswers) {
  // Neither a token nor a particular method is needed, so a monitor can ask without credentials.
  Response health = call("POST", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  // No token is sent, yet the answer is the fixed 400 and not a 401: this address only points the
  // caller to another one.
  Response approve = call("GET", "/api/server/approve");
  EXPECT_EQ(approve.status, 400);
  EXPECT_EQ(approve.body, "{\"error\":\"Use /api/identity/register for server registration\"}\n");
  Response page = renderErrorPage("Invalid or expired code", 404);
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("<title>Authentication Error</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<p>Invalid or expired code</p>"), std::string::npos);
}

TEST_F(ServerTest, ProofRoutesCheckEverythingInOrder) {
  // A case names the exact message it expects, because several checks share status 400 and the
  // status alone would not show which of them answered.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  const std::string p = kBaseProof;
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Cases that break two rules at once fix the order of the checks. An empty proof with mode 2
  // reports the proof. Index 0 without a session reports the session. Seven digits as a secret
  // report the length, while eight digits pass that check and fail as numbers only. For the proof,
  // p.substr(1) has 63 characters and p + "a" has 65, so both fail on length; p.substr(1) + "g"
  // has 64 again and gets as far as the format check.
  const Case cases[] = {
      {"/api/generate-with-proof", "", 400, "Invalid request"},
      {"/api/generate-with-proof", "[1]", 400, "Invalid request"},
      {"/api/generate-with-proof", R"({"proof": 5})", 400, "Invalid request"},
      {"/api/generate-with-proof", R"({"proof":"", "mode": 2})", 400, "Proof required"},
      {"/api/generate-with-proof", R"({"proof":")" + p.substr(1) + R"("})", 400, "Invalid proof length"},
      {"/api/generate-with-proof", R"({"proof":")" + p + "a" + R"("})", 400, "Invalid proof length"},
      {"/api/generate-with-proof", R"({"proof":")" + p.substr(1) + "g" + R"("})", 400, "Invalid proof format"},
      {"/api/generate-with-proof", R"({"proof":")" + p + R"(", "mode": 2})", 400, "Invalid mode"},
      {"/api/generate-with-proof", R"({"proof":")" + p + R"(", "mode": 1, "wordCount": 20})", 500,
       "invalid BIP39 word count: 20 (must be 12 or 24)"},
      {"/api/generate-with-proof", R"({"proof":")" + p + R"(", "mode": 0, "wordCount": -3})", 500,
       "invalid word count: -3 (must be between 0 and 100000)"},
      {"/api/get-base-mnemonic-with-proof", R"({"PROOF": true})", 400, "Invalid request"},
      {"/api/get-base-mnemonic-with-proof", R"({})", 400, "Proof required"},
      {"/api/identity/from-mnemonic", R"({"index": "1"})", 400, "Invalid request"},
      {"/api/identity/from-mnemonic", R"({"index": 0})", 401, "Session expired - please regenerate identity"},
      {"/api/get-base-mnemonic", R"({"secret": "short"})", 400, "Secret must be at least 8 characters"},
      {"/api/server/generate", R"({"secret": "long enough", "mode": 3})", 400, "Invalid mode"},
      {"/api/server/generate", R"({"secret": "1234567"})", 400, "Secret must be at least 8 characters"},
      {"/api/server/generate", R"({"secret": "long enough", "mode": 1, "wordCount": 20})", 500,
       "invalid BIP39 word count: 20 (must be 12 or 24)"},
      {"/api/server/generate", R"({"secret": "long enough", "wordCount": -1})", 500,
       "invalid word count: -1 (must be between 0 and 100000)"},
      {"/api/get-base-mnemonic", R"({"secret": "12345678"})", 500,
       "secret cannot be numbers only - please include letters or symbols"},
  };
  // Malformed fields are answered with 400, but an unusable word count or a secret of digits alone
  // comes back as 500 with the detailed message. Clients see both the status and the text, so a
  // change to either shows up here.
  for (const Case& c : cases) {
    Response r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.message + "\"}\n") << c.path << " " << c.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(m_auditText.find("Status: 200"), std::string::npos);  // failures are not audited
  }
  for (const char* path : {"/api/generate-with-proof", "/api/get-base-mnemonic-with-proof", "/api/identity/from-mnemonic",
                           "/api/get-base-mnemonic", "/api/server/generate"}) {
    // The token is valid, so the 405 comes from the route and not from the guard. These routes
    // answer it in JSON, unlike the legacy ones, which use plain text.
    Response r = call("GET", std::string(path) + "?token=" + kToken);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"error\":\"Method not allowed\"}\n");
  }
  // Upper-case hex is a valid proof; the words are those of the lower-case proof.
  Response ok = post("/api/generate-with-proof", R"({"proof":")" + upper + R"(","wordCount":9})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"result\":\"" + kBaseMnemonic + "\",\"success\":true}\n");
  EXPECT_NE(m_auditText.find("] API: POST /api/generate-with-proof from ::1 - Status: 200\n"), std::string::npos);
  // Zero is the lower end of the accepted range: the request succeeds with an empty result and is
  // not treated as a missing count.
  EXPECT_EQ(post("/api/generate-with-proof", R"({"proof":")" + p + R"(","wordCount":0})").body,
            "{\"result\":\"\",\"success\":true}\n");
  // Twenty words are fine in mode 0, although mode 1 refused the same count above, where only 12
  // or 24 are allowed.
  boost::json::value twenty = boost::json::parse(post("/api/generate-with-proof", R"({"proof":")" + p + R"(","wordCount":20})").body);
  EXPECT_EQ(crypto::SplitFields(twenty.at("result").as_string()).size(), 20u);
}

TEST_F(ServerTest, BodiesDecodeLikeTheirRecords) {
  const std::string p = kBaseProof;
  // Trailing data after the first value is ignored, keys match without case, null leaves the zero value.
  const std::string bodies[] = {
      R"({"proof":")" + p + R"(","wordCount":9} trailing garbage {)",
      R"({"PROOF":")" + p + R"(","WordCount":9,"mode":null,"unknown":[1,2]})",
      R"({"proof":"zz","proof":")" + p + R"(","wordcount":9})",
  };
  for (const std::string& body : bodies) {
    Response r = post("/api/generate-with-proof", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"result\":\"" + kBaseMnemonic + "\",\"success\":true}\n") << body;
  }
  // Where a proof is given, it is "x", which would be answered with "Invalid proof length" if
  // decoding went through. "Invalid request" therefore shows that a fraction for a whole number or
  // a string for the mode already stops the decoding. The others are a cut-off object, a cut-off
  // literal and blanks alone.
  for (const char* bad : {R"({"proof":"x","wordCount":9.5})", R"({"proof":"x","mode":"0"})", "{", "nul", "  "}) {
    EXPECT_EQ(post("/api/generate-with-proof", bad).body, "{\"error\":\"Invalid request\"}\n") << bad;
  }
}

TEST_F(ServerTest, ProofSessionServesIdentitiesByIndex) {
  // The reply says only that it worked. The words stay on the server, stored under the access
  // token, and the identity requests below depend on this step.
  ASSERT_EQ(post("/api/get-base-mnemonic-with-proof", R"({"proof":")" + kBaseProof + R"("})").body,
            "{\"success\":true}\n");
  EXPECT_EQ(m_server->baseMnemonicSessions().Load(kToken), kBaseMnemonic);
  // 1 and 9999999 are the ends of the accepted range; 999 and 1000 lie on either side of the point
  // where the form of the identity changes.
  for (std::int64_t index : {1, 999, 1000, 9999999}) {
    Response r = post("/api/identity/from-mnemonic", R"({"index":)" + std::to_string(index) + "}");
    ASSERT_EQ(r.status, 200) << index;
    boost::json::value reply = boost::json::parse(r.body);
    EXPECT_EQ(reply.at("success").as_bool(), true);
    const auto& identity = reply.at("identity").as_object();
    EXPECT_EQ(identity.at("identity_index").as_int64(), index);
    const std::string userIdentity(identity.at("user_identity").as_string());
    // Below 1000 the form is word.word:word-word.duvo, and from 1000 on it is
    // word-word.word-word.duvo. Index 999 must match the first pattern and 1000 the second.
    EXPECT_TRUE(std::regex_match(userIdentity, std::regex(index < 1000 ? "[a-z]+\\.[a-z]+:[a-z]+-[a-z]+\\.duvo"
                                                                         : "[a-z]+-[a-z]+\\.[a-z]+-[a-z]+\\.duvo")))
        << userIdentity;
    // The raw text is checked because parsing would hide the order of the members: this route
    // writes the identity before the success flag.
    EXPECT_TRUE(r.body.starts_with("{\"identity\":{\"identity_index\":"));
    // The same identity as the engine gives for the proof's base mnemonic.
    std::vector<std::string> words;
    for (std::string_view w : crypto::SplitFields(kBaseMnemonic)) words.emplace_back(w);
    EXPECT_EQ(std::string(identity.at("full_fp").as_string()), core::DeriveIdentityFromMnemonic(words, index)->FullFP);
  }
  // The values lie just outside both ends of the range, plus a negative one. A session exists by
  // now, so the range check is reached; without a session the same index 0 is answered with 401.
  for (const char* index : {"0", "10000000", "-1"}) {
    Response r = post("/api/identity/from-mnemonic", std::string(R"({"index":)") + index + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Index must be between 1 and 9999999\"}\n");
  }
  // A session is kept under the access token however the request presents it: the header finds the
  // session the query made, and a session made with the header is kept under the token, not under "".
  Response byHeader = call("POST", "/api/identity/from-mnemonic", R"({"index":1})", {{"X-Access-Token", kToken}});
  EXPECT_EQ(byHeader.status, 200) << byHeader.body;
  EXPECT_EQ(byHeader.body, post("/api/identity/from-mnemonic", R"({"index":1})").body);
  // The stored words are overwritten first. Otherwise the mnemonic left from the start of the test
  // would satisfy the check below even if the request with the header stored nothing.
  m_server->baseMnemonicSessions().Store(kToken, "only three words");
  ASSERT_EQ(call("POST", "/api/get-base-mnemonic-with-proof", R"({"proof":")" + kBaseProof + R"("})",
                 {{"X-Access-Token", kToken}})
                .status,
            200);
  EXPECT_EQ(m_server->baseMnemonicSessions().Load(kToken), kBaseMnemonic);
  EXPECT_EQ(m_server->baseMnemonicSessions().Load("").value(), std::nullopt);
}

TEST_F(ServerTest, StoredSessionsThatAreNotNineWordsAreRefused) {
  // The words are put into the store directly, past the routes that derive them. The session
  // exists, so the answer is not the 401 for an expired one; the identity route checks what it
  // loads and reports its own state as a 500.
  m_server->baseMnemonicSessions().Store(kToken, "only three words");
  Response r = post("/api/identity/from-mnemonic", R"({"index":5})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Stored mnemonic is invalid\"}\n");
}

class ShortSessionTest : public ServerTest {
 protected:
  void SetUp() override {
    // This has to come before the base SetUp, which hands the lifetime to the server when it
    // builds it. Setting it afterwards would leave the sessions at 30 minutes.
    m_sessionLifetime = std::chrono::milliseconds(400);
    ServerTest::SetUp();
  }
};

TEST_F(ShortSessionTest, OneDeadlinePerKeyMovedByEveryStore) {
  using std::chrono::milliseconds;
  BaseMnemonicSessions& sessions = m_server->baseMnemonicSessions();
  // Counted from this store, the first deadline is at 400 ms. The second store comes at 250 ms and
  // moves the deadline to 250 + 400 = 650 ms.
  sessions.Store("k", "first");
  m_clock.Advance(milliseconds(250));
  sessions.Store("k", "second");  // replaced: it lives a full lifetime from now
  EXPECT_EQ(sessions.Load("k"), "second");
  // The clock now stands at 649 ms, long past the first deadline, and the value is still there.
  // One more millisecond reaches 650 and removes it, so a session is already gone at the exact
  // moment its lifetime ends.
  m_clock.Advance(milliseconds(399));
  EXPECT_EQ(sessions.Load("k"), "second");
  EXPECT_EQ(m_clock.pending(), 1u);  // the replaced deadline is gone, not merely ignored
  m_clock.Advance(milliseconds(1));
  EXPECT_EQ(sessions.Load("k"), std::nullopt);
  EXPECT_EQ(m_clock.pending(), 0u);
  // Thousands of stores under one key keep one deadline.
  for (int i = 0; i < 5000; ++i) sessions.Store("k", "again");
  EXPECT_EQ(m_clock.pending(), 1u);
  // The stores of the proof route run on the same clock.
  ASSERT_EQ(post("/api/get-base-mnemonic-with-proof", R"({"proof":")" + kBaseProof + R"("})").status, 200);
  EXPECT_EQ(post("/api/identity/from-mnemonic", R"({"index":1})").status, 200);
  // Both the last store under "k" and the session opened by the route were made at the same clock
  // time, so this single step ends both. That is why the size is checked against 0 at the end.
  m_clock.Advance(milliseconds(400));
  EXPECT_EQ(post("/api/identity/from-mnemonic", R"({"index":1})").body,
            "{\"error\":\"Session expired - please regenerate identity\"}\n");
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(ServerTest, LegacyRoutesUseBothReplyStyles) {
  // Plain style: failures are 200 with success false, a wrong method is a plain-text 405.
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
  };
  // Index 0 fails the route's wide range of 1 to 9999999, while 1000 passes it and is then refused
  // by the narrower limit of 1 to 999 for this route. Two replies use the raw string delimiter j
  // because their text contains a closing bracket followed by a quote, which would end an ordinary
  // raw string early.
  const Case cases[] = {
      {"/api/generate", "not json", R"({"success":false,"error":"Invalid request"})"},
      {"/api/generate", R"({"secret":"1234567"})", R"({"success":false,"error":"secret must be at least 8 characters"})"},
      {"/api/generate", R"({"secret":"12345678"})",
       R"({"success":false,"error":"secret cannot be numbers only - please include letters or symbols"})"},
      {"/api/generate", R"({"secret":"long enough","mode":5})", R"({"success":false,"error":"Invalid mode"})"},
      {"/api/generate", R"({"secret":"long enough","mode":1,"wordCount":13})",
       R"j({"success":false,"error":"invalid BIP39 word count: 13 (must be 12 or 24)"})j"},
      {"/api/identity", R"({"secret":"long enough","identityIndex":0})",
       R"({"success":false,"error":"Identity index must be between 1 and 9999999"})"},
      {"/api/identity", R"({"secret":"long enough","identityIndex":1000})",
       R"j({"success":false,"error":"invalid user index: 1000 (must be 1-999)"})j"},
      {"/api/identity/mnemonic", R"({"secret":5})", R"({"success":false,"error":"Invalid request"})"},
      {"/api/identity/mnemonic", R"({"secret":"short"})", R"({"success":false,"error":"secret must be at least 8 characters"})"},
  };
  for (const Case& c : cases) {
    Response r = post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.path << " " << c.body;
  }
  for (const char* path : {"/api/generate", "/api/identity", "/api/identity/mnemonic"}) {
    Response r = call("PUT", std::string(path) + "?token=" + kToken);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, LegacyRoutesDeriveFromTheSecret) {
  const boost::json::value vectors = orv42::testing::LoadJSON("vectors/mnemonic.json");
  const auto& base = vectors.at("base_identity_mnemonic").as_array()[0];
  const std::string secret = orv42::testing::Str(base, "secret");
  ASSERT_EQ(orv42::testing::Str(base, "passphrase"), "");
  Response stored = post("/api/get-base-mnemonic", R"({"secret":")" + secret + R"("})");
  // The mnemonic is not part of the reply, so the next check reads it from the session store and
  // compares it with the test vector.
  EXPECT_EQ(stored.body, "{\"success\":true}\n");
  EXPECT_EQ(m_server->baseMnemonicSessions().Load(kToken), orv42::testing::Str(base, "mnemonic"));

  const boost::json::value ids = orv42::testing::LoadJSON("vectors/identity.json");
  const auto& duvo = ids.at("duvo_identity").as_array()[0];
  Response identity = post("/api/identity", R"({"secret":")" + orv42::testing::Str(duvo, "secret") +
                                                R"(","passphrase":")" + orv42::testing::Str(duvo, "passphrase") +
                                                R"(","identityIndex":)" + std::to_string(orv42::testing::Int(duvo, "index")) + "}");
  EXPECT_EQ(identity.status, 200);
  boost::json::value reply = boost::json::parse(identity.body);
  EXPECT_EQ(reply.at("identity").at("user_identity").as_string(), orv42::testing::Str(duvo, "user_identity"));
  // The legacy reply puts the success flag first, the reverse of the order in
  // /api/identity/from-mnemonic. Only the raw text shows it.
  EXPECT_TRUE(identity.body.starts_with("{\"success\":true,\"identity\":{"));
}

TEST(ListenAddressTest, ChoicesInOrder) {
  struct Case {
    ServerConfig config;
    std::string addr;
    std::string printed;
  };
  ServerConfig base;
  // Applies a change to a copy of the defaults, so a case differs from them only in the fields it
  // names and base stays untouched for the next one.
  auto with = [&](auto change) {
    ServerConfig c = base;
    change(c);
    return c;
  };
  // A custom address beats external mode, and external mode beats the proxy setting. The proxy
  // setting alone keeps the loopback address and changes just the message. Port 0 is replaced by
  // 9990 with a warning, which is printed before the line that names the address.
  const Case cases[] = {
      {base, "127.0.0.1:9990", "🔍 Internal mode, using: 127.0.0.1:9990\n"},
      {with([](ServerConfig& c) { c.Mode = "external"; c.TrustProxy = true; }), "0.0.0.0:9990",
       "🔍 External mode, using: 0.0.0.0:9990\n"},
      {with([](ServerConfig& c) { c.TrustProxy = true; }), "127.0.0.1:9990", "🔍 Trust proxy mode, using: 127.0.0.1:9990\n"},
      {with([](ServerConfig& c) { c.CustomAddr = "example.org:8080"; c.Mode = "external"; }), "example.org:8080",
       "🔍 Using custom address: example.org:8080\n"},
      {with([](ServerConfig& c) { c.Port = 0; }), "127.0.0.1:9990",
       "⚠️  Port was 0, using default port 9990\n🔍 Internal mode, using: 127.0.0.1:9990\n"},
  };
  for (const Case& c : cases) {
    // Standard output is captured anew for each case, so the printed text is compared without
    // lines from the case before.
    CaptureFd out(1);
    EXPECT_EQ(getListenAddress(c.config), c.addr);
    EXPECT_EQ(out.Finish(), c.printed);
  }
}

TEST(BaseURLTest, FirstRuleThatApplies) {
  audit::Logger quiet(false);
  Server server({}, false, quiet);
  server.SetConfig(ServerConfig{});
  Request noHost;
  Request withHost;
  withHost.headers = {{"Host", "id.example.org:8443"}};
  EXPECT_EQ(server.getBaseURL(noHost), "http://127.0.0.1:9990");
  EXPECT_EQ(server.getBaseURL(withHost), "http://id.example.org:8443");
  // Each request's links follow its own Host: nothing another request sent is remembered.
  EXPECT_EQ(server.getBaseURL(noHost), "http://127.0.0.1:9990");
  // This replaces only the fallback for requests without a Host header. With a Host header, the
  // link still follows the header.
  server.SetBaseURL("http://10.0.0.2:9990");
  EXPECT_EQ(server.getBaseURL(noHost), "http://10.0.0.2:9990");
  EXPECT_EQ(server.getBaseURL(withHost), "http://id.example.org:8443");
  // The external URL comes before everything else, even the request's own Host. The full order is
  // external URL, Host header, set base URL, and last the address from the configuration.
  server.SetExternalURL("https://public.example.org");
  EXPECT_EQ(server.getBaseURL(withHost), "https://public.example.org");
}

TEST(HostHeaderTest, OnlyHostAndPort) {
  // A Host value ends up in links, as BaseURLTest shows, so it may hold a host and a port and
  // nothing more. With an "@", the part before it would be read as user information and the link
  // would lead to the host after it. A port needs digits, and six are too many. An IPv6 address
  // needs both brackets, followed by nothing or a port, and no zone. A percent sign must start a
  // valid escape: a%2Db passes, a%zz does not.
  const struct {
    std::string_view host;
    bool valid;
  } cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9990", true},
      {"localhost:1", true},
      {"id.example.org", true},
      {"[::1]:9990", true},
      {"[::1]", true},
      {"a%2Db.example", true},
      {"127.0.0.1:9990@attacker.example", false},
      {"user@127.0.0.1:9990", false},
      {"127.0.0.1:9990/path", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:99a", false},
      {"[::1%eth0]:80", false},
      {"[::1]x", false},
      {"[::1", false},
      {"[zz::1]:80", false},
      {"host name", false},
      {"a\r\nX-Injected: 1", false},
      {"a%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Server::validHostHeader(c.host), c.valid) << c.host;
}

TEST(LoadTemplatesTest, MissingFileIsRememberedWithItsName) {
  audit::Logger quiet(false);
  // The set holds only orv.html, so loading stops at verify.html. The second call must report the
  // same error as the first.
  Server server({{"orv.html", "<p>{{code}}</p>"}}, false, quiet);
  support::Status first = server.loadTemplates();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("failed to load verify.html: ")) << first.error().message();
  EXPECT_EQ(server.loadTemplates().error().message(), first.error().message());
}

// The transport: a real socket, keep-alive, limits, and a handler that waits without stalling others.
TEST(HttpServerTest, ServesOverLoopbackWithLimits) {
  boost::asio::io_context io;
  std::atomic<int> slowStarted{0};
  std::mutex slowLock;
  std::shared_ptr<boost::asio::steady_timer> slowTimer;  // under slowLock; the test ends its wait
  // The handler writes what the transport parsed into the reply: method, decoded path, the query
  // value q, the body's size and whether the peer is on loopback. One string comparison in the
  // test then covers all of it.
  HttpServer http(io, [&](const Request& r, Responder respond) {
    Response resp;
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = r.method + " " + r.path + " " + r.Query("q") + " " + std::to_string(r.body.size()) + " " +
                (r.remoteAddr.starts_with("127.0.0.1:") ? "peer-ok" : r.remoteAddr);
    if (r.path != "/slow") return respond(std::move(resp));
    auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
    // The handler answers whatever the error code is, because cancelling the timer is how the test
    // ends the wait. It also holds the timer, which keeps it alive after the request handler has
    // returned.
    timer->async_wait([timer, respond, resp](const boost::system::error_code&) { respond(resp); });
    {
      std::lock_guard guard(slowLock);
      slowTimer = timer;
    }
    // Counted only after slowTimer is set, so once the test sees a count above zero there is a
    // timer to cancel.
    ++slowStarted;
  }, HttpServerOptions{.ioThreads = 1});
  // Port 0 lets the system pick a free port, so the test does not collide with other programs. The
  // number is known only after Listen.
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  http.Start();
  const unsigned short port = http.Port();
  ASSERT_NE(port, 0);

  // %20 in the path becomes a space, and %26 becomes an "&" inside the value instead of starting a
  // new parameter, so q is "x&y". The 5 is the length of "hello".
  EXPECT_EQ(orv42::testing::HttpCall(port, "POST", "/a%20b?q=x%26y", "hello").body, "POST /a b x&y 5 peer-ok");
  std::atomic<bool> slowDone{false};
  // The client call blocks until the reply arrives, so the slow request needs a thread of its own
  // while this one sends the fast request.
  std::thread slow([&] {
    EXPECT_EQ(orv42::testing::HttpCall(port, "GET", "/slow").status, 200);
    slowDone = true;
  });
  orv42::testing::WaitUntil([&] { return slowStarted > 0; }, "the slow request to reach its handler");
  // One I/O thread, and the slow request is still waiting: the fast one is answered first, however
  // long it takes, since only the test ends the slow one's wait.
  EXPECT_EQ(orv42::testing::HttpCall(port, "GET", "/fast").status, 200);
  EXPECT_FALSE(slowDone.load());
  // The cancellation is posted to the I/O thread because a timer must not be used from two threads
  // at once. The lock covers the pointer, which was set in the handler.
  boost::asio::post(io, [&] {
    std::lock_guard guard(slowLock);
    slowTimer->cancel();
  });
  slow.join();

  // The limit is 1 MiB, 1048576 bytes, and is inclusive: one byte more is refused with 413, and
  // exactly that size is accepted below.
  orv42::testing::HttpResult big = orv42::testing::HttpCall(port, "POST", "/upload", std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(orv42::testing::HttpCall(port, "POST", "/upload", std::string(1024 * 1024, 'x')).status, 200);
  http.Stop();
}

// Two hundred handlers wait on timers at once, on a service with a single I/O thread, while the
// health check and generation requests (one on the I/O thread, one on the worker pool) are answered.
TEST(HttpServerTest, WaitingHandlersHoldNoThread) {
  audit::Logger quiet(false);
  Server server({}, false, quiet);
  server.SetToken(kToken);
  constexpr int kWaiters = 200;
  std::mutex lock;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers;
  bool released = false;  // under lock
  std::atomic<int> waiting{0}, woken{0};
  const Router& routes = server.router();
  // The transport runs on the server's own I/O context and passes each path but /wait to its
  // router, so the waiters and the real routes compete for the same single thread.
  HttpServer http(server.io(), [&](const Request& r, Responder respond) {
    if (r.path != "/wait") return routes.Serve(r, std::move(respond));
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
      std::lock_guard guard(lock);
      // A waiter that arrives after the release (only when the wait for all of them timed out) is
      // answered at once, so that every client can be joined.
      timer = std::make_shared<boost::asio::steady_timer>(
          server.io(), released ? std::chrono::hours(0) : std::chrono::hours(1));
      // Adding the timer and choosing its duration happen under the same lock as the release. A
      // waiter is therefore either in the list when the release cancels it, or sees the flag and
      // gets a timer that expires at once.
      timers.push_back(timer);
    }
    timer->async_wait([timer, respond, &woken](const boost::system::error_code&) {
      ++woken;
      respond(PlainTextReply(200, "woke"));
    });
    // Counted after the wait has begun, so a count of 200 means that every handler has returned
    // and is only waiting on its timer.
    ++waiting;
  }, HttpServerOptions{.ioThreads = 1});
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  http.Start();
  const unsigned short port = http.Port();

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kWaiters; ++i) {
    clients.emplace_back([&] {
      if (orv42::testing::HttpCall(port, "GET", "/wait").body == "woke\n") ++answered;
    });
  }
  // On a timeout the test goes on: the timers are cancelled below and every client is joined.
  orv42::testing::WaitUntil([&] { return waiting == kWaiters; }, "every waiter to reach its timer", std::chrono::seconds(30));

  EXPECT_EQ(orv42::testing::HttpCall(port, "GET", "/health").status, 200);
  orv42::testing::HttpResult proof = orv42::testing::HttpCall(
      port, "POST", "/api/generate-with-proof?token=" + kToken, R"({"proof":")" + kBaseProof + R"(","wordCount":9})");
  EXPECT_EQ(proof.body, "{\"result\":\"" + kBaseMnemonic + "\",\"success\":true}\n");
  // This route goes through the work queue, unlike the proof route above, so it also shows that
  // the worker's answer finds its way back to the I/O thread's connection while the waiters are
  // pending.
  orv42::testing::HttpResult pooled = orv42::testing::HttpCall(
      port, "POST", "/api/server/generate?token=" + kToken, R"({"secret":"long enough","mode":1,"wordCount":12})");
  EXPECT_EQ(pooled.status, 200) << pooled.body;
  EXPECT_EQ(woken.load(), 0);  // every waiter was still waiting meanwhile

  boost::asio::post(server.io(), [&] {
    std::lock_guard guard(lock);
    released = true;
    for (auto& t : timers) t->cancel();
  });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kWaiters);
  http.Stop();
}

TEST(WorkQueueTest, StrangersHoldAtMostHalfTheWaitingPlaces) {
  WorkQueue queue(1, 4);
  std::promise<void> release;
  // A shared future, because several jobs wait for the same release; a plain future can be waited
  // for by a single holder.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // The first job reports when it has started. Without waiting for that report, it might still
  // occupy one of the four waiting places, and the counts below would be off by one.
  ASSERT_TRUE(queue.TryPost([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();  // the only worker is busy: everything below waits
  auto wait = [released] { released.wait(); };
  // With four places, the callers marked false may hold 4 / 2 = 2. The third is refused although
  // two places are free, and those two then go to the callers marked true.
  EXPECT_TRUE(queue.TryPost(wait, false));
  EXPECT_TRUE(queue.TryPost(wait, false));
  EXPECT_FALSE(queue.TryPost(wait, false));  // half of the four places are theirs, no more
  EXPECT_TRUE(queue.TryPost(wait, true));    // the operator still gets the rest
  EXPECT_TRUE(queue.TryPost(wait, true));
  EXPECT_FALSE(queue.TryPost(wait, true));   // and then the queue is full for everyone
  // The running job and the four waiting ones all block on this release, so it has to come before
  // the queue is stopped.
  release.set_value();
  queue.Stop();
}

TEST(WorkQueueTest, AFullQueueAnswersBusyAtOnce) {
  audit::Logger quiet(false);
  // One worker and one waiting place are the smallest sizes that let the test fill the queue with
  // two jobs.
  Server server({}, false, quiet, ServerOptions{.work = WorkQueue::Size{1, 1}});
  server.SetToken(kToken);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(server.work().TryPost([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();                               // the only worker is busy
  ASSERT_TRUE(server.work().TryPost([released] { released.wait(); }));  // and the one queue place taken
  Request r;
  r.method = "POST";
  r.target = "/api/server/generate?token=" + kToken;
  ASSERT_TRUE(ParseTarget(r.target, r.path, r.rawQuery));
  r.body.assign(R"({"secret":"long enough","mode":1,"wordCount":12})");
  // The release comes further down on this same thread. If Serve waited for a place instead of
  // refusing at once, the test would hang here.
  Response busy = server.Serve(r);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"Server busy - please try again shortly\"}\n");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // Quick routes never queue.
  r.target = "/api/generate-with-proof?token=" + kToken;
  // The request object is reused, so each new target has to be parsed again: the path and the
  // query would otherwise still be those of the previous route.
  ASSERT_TRUE(ParseTarget(r.target, r.path, r.rawQuery));
  r.body.assign(R"({"proof":")" + kBaseProof + R"(","wordCount":9})");
  EXPECT_EQ(server.Serve(r).status, 200);
  // Nor does an approval by secret for a login that is not pending: strangers cannot fill the
  // queue with approvals for codes that do not exist.
  r.target = "/verify/" + std::string(64, 'a') + "?user=alice.smith:red-blue.duvo";
  ASSERT_TRUE(ParseTarget(r.target, r.path, r.rawQuery));
  r.body.assign(R"({"master_secret":"long enough secret","passphrase":""})");
  // The queue is still full, so a 404 and not a 503 shows that the login is looked up before any
  // place in the queue is asked for.
  EXPECT_EQ(server.Serve(r).status, 404);
  release.set_value();
  // Once the queue drains, pooled work is taken again.
  r.target = "/api/server/generate?token=" + kToken;
  ASSERT_TRUE(ParseTarget(r.target, r.path, r.rawQuery));
  r.body.assign(R"({"secret":"long enough","mode":1,"wordCount":12})");
  Response ok;
  // The two blocked jobs need a moment to finish after the release, so a 503 is still possible at
  // first. The last reply is kept in ok for the check that follows.
  orv42::testing::WaitUntil([&] { return (ok = server.Serve(r)).status != 503; }, "the queue to take pooled work again");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(WorkQueueTest, OneWorkerPerAdmittedRunAndAFixedQueue) {
  // Zero admitted runs still give one worker, since a queue without any could never run a job; 4
  // give 4 and 24 give 24. The number of waiting places does not grow with the runs.
  for (std::size_t runs : {0, 1, 4, 24}) {
    WorkQueue::Size size = WorkQueue::ForAdmittedRuns(runs);
    EXPECT_EQ(size.threads, std::max<std::size_t>(runs, 1));
    EXPECT_EQ(size.capacity, WorkQueue::kWaitingPlaces);
  }
}

TEST(ResponderTest, OnlyTheFirstAnswerCountsAndADroppedOneAnswers500) {
  std::vector<int> sent;
  {
    // Copies share one answer. The copy sends 201, the original's 202 is dropped, and answered()
    // is true on the original although the copy replied.
    Responder respond([&](Response r) { sent.push_back(r.status); });
    Responder copy = respond;
    copy(JSONReply(201, "{}"));
    respond(JSONReply(202, "{}"));
    EXPECT_TRUE(respond.answered());
  }
  { Responder dropped([&](Response r) { sent.push_back(r.status); }); }
  // Exactly two entries: the end of the first block adds nothing, because that request was
  // answered, while the responder destroyed without an answer sends a 500, so its client is not
  // left waiting.
  EXPECT_EQ(sent, (std::vector<int>{201, 500}));
}

TEST(HttpServerTest, ListenErrorsNameTheAddress) {
  HttpServer http([](const Request&) { return Response{}; });
  support::Status noPort = http.Listen("127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  // This server keeps the port the system gave it for as long as it exists, so the second server's
  // attempt to bind the same port has to fail.
  HttpServer first([](const Request&) { return Response{}; });
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second([](const Request&) { return Response{}; });
  support::Status taken = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("bind"), std::string::npos);
}

}  // namespace
}  // namespace orv42::web
