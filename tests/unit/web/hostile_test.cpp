// Hostile clients against the real transport and frame over loopback: oversized trailers, request
// smuggling shapes, Host games, connection floods, a handler that throws; over plain TCP and over the
// transport's TLS. Every case checks the answer and that the service still serves afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/orv42/web/transport/http_server.h"
#include "internal/orv42/web/transport/tls.h"
#include "internal/orv42/web/frame/server.h"
#include "tests/unit/common/wait_until.h"
#include "tests/unit/web/http_client.h"

namespace orv42::web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sends deliberately broken or unusual traffic to a live server in the test process and checks
// what comes back. The fixture puts a Server behind an HttpServer on a port the system picks; its
// exchange() writes raw bytes over plain TCP or TLS, as the fixture's tls() hook decides, and
// returns what was read until the connection ended. One table of cases runs through both fixtures,
// each case followed by a health request on a new connection. Other tests start their own
// HttpServer to watch the connection cap and the event loops, or call Server directly without a
// socket.
const std::string kToken(64, 'c');

// Sends raw bytes, then reads until the server closes (or a few seconds pass) and returns all.
std::string rawExchange(unsigned short port, const std::string& bytes, bool halfClose = false) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The calls below report into ec instead of throwing. A server may refuse a request and close
  // while its bytes are still being written; the failed write is then passed over and the loop
  // still collects the answer that was sent.
  boost::system::error_code ec;
  net::write(socket, net::buffer(bytes), ec);
  if (halfClose) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The same over TLS, trusting only the test CA and checking the certificate names 127.0.0.1.
std::string tlsExchange(unsigned short port, const std::string& ca, const std::string& bytes) {
  net::io_context io;
  net::ssl::context context(net::ssl::context::tls_client);
  context.load_verify_file(ca);
  context.set_verify_mode(net::ssl::verify_peer);
  net::ssl::stream<tcp::socket> stream(io, context);
  stream.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // This overload throws, as load_verify_file above does, so an untrusted or wrongly named
  // certificate ends the test with an exception and cannot be mistaken for an empty answer.
  stream.handshake(net::ssl::stream_base::client);
  boost::system::error_code ec;
  net::write(stream, net::buffer(bytes), ec);
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = stream.read_some(net::buffer(buf), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A throw-away CA and a server certificate for 127.0.0.1 signed by it (through an intermediate),
// made with the openssl command by the end-to-end tests' helper, in a directory of this process.
struct TestPki {
  std::string ca;
  std::string cert;
  std::string key;
};

// The certificates are made on the first call and shared by later ones. If making them throws, the
// static stays uninitialised and the next call tries again.
const TestPki& testPki() {
  static const TestPki pki = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orv42-tls-unit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string command = "/usr/bin/python3 " + std::string(ORV42_SOURCE_DIR) + "/tests/e2e/tls_pki.py " +
                                dir.string() + " 127.0.0.1 localhost >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the test certificates: " + command);
    return TestPki{(dir / "root.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  }();
  return pki;
}

std::shared_ptr<TlsContext> testTls() {
  support::Result<std::shared_ptr<TlsContext>> tls = TlsContext::Load(testPki().cert, testPki().key);
  if (!tls) throw std::runtime_error(tls.error().message());
  return *tls;
}

// Counts status lines to tell how many answers came on one connection. The search text ends in a
// space, so a request line, where CR LF follows the version, does not count; pos moves on by 9,
// the length of that text.
int countAnswers(const std::string& text) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find("HTTP/1.1 ", pos)) != std::string::npos; pos += 9) ++n;
  return n;
}

// The real service frame (Host check, routes) on a real transport; HostileTlsTest below runs it over TLS.
class HostileTest : public ::testing::Test {
 protected:
  // The hook that picks the protocol: null means plain TCP. SetUp calls it rather than a
  // constructor, because a virtual call from the base constructor would not reach the override in
  // HostileTlsTest.
  virtual std::shared_ptr<TlsContext> tls() { return nullptr; }

  void SetUp() override {
    m_tls = tls();
    m_server = std::make_unique<Server>(FileSet{{"orv.html", "<p>{{TOKEN}}</p>"}}, false, m_quiet);
    m_server->SetToken(kToken);
    m_server->SetConfig(ServerConfig{.Mode = "internal"});
    m_server->SetListenAddr("127.0.0.1:0");
    m_server->router();
    m_http = std::make_unique<HttpServer>(
        m_server->io(), [this](const Request& r, Responder respond) {
          // Thrown before respond has been moved anywhere, so nothing has answered yet and the
          // transport itself must turn the exception into an answer.
          if (r.path == "/throw") throw std::length_error("field value too large");
          m_server->Serve(r, std::move(respond));
        },
        HttpServerOptions{.ioThreads = 1, .tls = m_tls});
    ASSERT_TRUE(m_http->Listen("127.0.0.1:0"));
    m_http->Start();
    m_port = m_http->Port();
  }
  // Sends raw bytes on a new connection (TLS when the server speaks it) and returns all it answered.
  std::string exchange(const std::string& bytes) {
    return m_tls ? tlsExchange(m_port, testPki().ca, bytes) : rawExchange(m_port, bytes);
  }
  void malformedAndAmbiguousRequests();
  void TearDown() override {
    // The transport runs on the Server's I/O context and its handler uses m_server, so it is
    // stopped and destroyed first; a request still running would otherwise reach a Server that is
    // gone.
    m_http->Stop();
    m_http.reset();
    m_server.reset();
  }
  void expectServing() {
    const std::string answer = exchange("GET /health HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 120);
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }

  audit::Logger m_quiet{false};
  std::shared_ptr<TlsContext> m_tls;
  std::unique_ptr<Server> m_server;
  std::unique_ptr<HttpServer> m_http;
  unsigned short m_port = 0;
};

class HostileTlsTest : public HostileTest {
 protected:
  std::shared_ptr<TlsContext> tls() override { return testTls(); }
};

TEST_F(HostileTest, MalformedAndAmbiguousRequestsAreRefusedAndTheServiceGoesOn) { malformedAndAmbiguousRequests(); }
TEST_F(HostileTlsTest, MalformedAndAmbiguousRequestsAreRefusedAndTheServiceGoesOn) { malformedAndAmbiguousRequests(); }

void HostileTest::malformedAndAmbiguousRequests() {
  const std::string h = host();
  // A valid chunked body, one chunk of one byte and then the zero-size chunk, that stops exactly
  // where the trailer section begins. The cases using it add their trailer fields and the final
  // blank line.
  const std::string chunkedHead =
      "POST /health HTTP/1.1\r\n" + h + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  std::string manyTrailers;
  // Each line is about 1 KB, 1008 bytes for X-T0, but together they come to roughly 100 KB, so
  // this case needs a limit on the whole trailer section and not just on a single field.
  for (int i = 0; i < 100; ++i) manyTrailers += "X-T" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  // A complete second request, placed behind a body whose framing is in doubt. A server that
  // misjudged where the first message ends would answer this one as well, which the count of
  // answers below would show.
  const std::string smuggled = "GET /health HTTP/1.1\r\n" + h + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;  // the one answer's status line start
  };
  // The 431 cases have oversized trailers, the 400 cases unclear body framing or a Host field that
  // is absent or repeated, the 421 cases a host that is not this service's. None of the 400 cases
  // sends Connection: close, so their exchange ends when the server itself closes. An
  // absolute-form target is judged by its own host: the one naming evil.example gets 421 although
  // its Host field is right. LOCALHOST.:1 passes, so letter case, a trailing dot and the port do
  // not matter there.
  const Case cases[] = {
      {"trailer field of 64 KiB", chunkedHead + "X-Big: " + std::string(65536, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"trailer field of 70 KB", chunkedHead + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a hundred trailer fields of 1 KB", chunkedHead + manyTrailers + "\r\n", "HTTP/1.1 431"},
      {"small trailer is fine", chunkedHead + "X-Small: 1\r\n\r\n", "HTTP/1.1 200"},
      {"coding gzip", "POST /health HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"coding xchunked", "POST /health HTTP/1.1\r\n" + h + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked then identity",
       "POST /health HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"two coding fields",
       "POST /health HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Host fields", "GET /health HTTP/1.1\r\n" + h + h + "\r\n", "HTTP/1.1 400"},
      {"absolute-form target", "GET http://127.0.0.1:" + std::to_string(m_port) + "/health HTTP/1.1\r\n" + h +
                                   "Connection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"absolute-form naming another host", "GET http://evil.example/health HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"foreign Host", "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 421"},
      {"foreign Host on a page", "GET / HTTP/1.1\r\nHost: rebind.example:9990\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"localhost with any port", "GET /health HTTP/1.1\r\nHost: LOCALHOST.:1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"IPv6 loopback", "GET /health HTTP/1.1\r\nHost: [::1]:9990\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"a handler that throws", "GET /throw HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", "HTTP/1.1 500"},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 120);
    // Exactly one answer is required, so a connection closed in silence fails here as well as one
    // that answered twice.
    EXPECT_EQ(countAnswers(answer), 1) << c.name << ": a second request was read from the body";
    expectServing();
  }
}

TEST_F(HostileTest, TheConsolePageCarriesTheTokenOnlyForItsHolder) {
  EXPECT_EQ(orv42::testing::HttpCall(m_port, "GET", "/").body, "<p></p>");
  EXPECT_EQ(orv42::testing::HttpCall(m_port, "GET", "/?token=" + kToken).body, "<p>" + kToken + "</p>");
}

TEST(HostCheckTest, OwnNamesByMode) {
  audit::Logger quiet(false);
  struct Case {
    ServerConfig config;
    std::string listen;
    std::string externalURL;
    std::string host;
    bool allowed;
  };
  const ServerConfig internal{.Mode = "internal"};
  const ServerConfig external{.Mode = "external"};
  const Case cases[] = {
      {internal, "127.0.0.1:9990", "", "127.0.0.1:9990", true},
      {internal, "127.0.0.1:9990", "", "localhost", true},
      {internal, "127.0.0.1:9990", "", "attacker.example", false},
      {internal, "127.0.0.1:9990", "", "127.0.0.1.attacker.example", false},
      {internal, "127.0.0.1:9990", "https://id.example.org", "ID.example.org", true},
      {internal, "orv.internal:8080", "", "orv.internal:8080", true},
      {external, "0.0.0.0:9990", "", "anything.example", true},  // names we cannot know
      {external, "0.0.0.0:9990", "https://id.example.org/", "id.example.org:443", true},
      {external, "0.0.0.0:9990", "https://id.example.org/", "other.example", false},
  };
  for (const Case& c : cases) {
    Server server({}, false, quiet);
    server.SetConfig(c.config);
    server.SetListenAddr(c.listen);
    server.SetExternalURL(c.externalURL);
    Request r;
    r.method = "GET";
    r.target = r.path = "/health";
    r.headers = {{"Host", c.host}};
    EXPECT_EQ(server.hostAllowed(r), c.allowed) << c.listen << " " << c.externalURL << " " << c.host;
    EXPECT_EQ(server.Serve(r).status, c.allowed ? 200 : 421) << c.host;
  }
}

// The cap is one count for the whole process, however many event loops share the connections.
TEST(ConnectionCapTest, IdleConnectionsMakeRoomForNewClients) {
  for (const std::size_t loops : {1, 3}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    HttpServer http([](const Request&) { return PlainTextReply(200, "ok"); },
                    HttpServerOptions{.ioThreads = loops, .maxConnections = 20});
    ASSERT_TRUE(http.Listen("127.0.0.1:0"));
    http.Start();
    net::io_context io;
    std::vector<tcp::socket> idle;
    // Far more than the cap of 20. A connect succeeds once the kernel has completed it, before the
    // server accepts, and keeping the sockets in idle leaves it to the server to close them.
    for (int i = 0; i < 200; ++i) {
      idle.emplace_back(io);
      idle.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http.Port()));
    }
    EXPECT_EQ(orv42::testing::HttpCall(http.Port(), "GET", "/health").status, 200);
    // The idle ones were closed for newcomers; the count stays near the cap.
    orv42::testing::WaitUntil([&] { return http.liveConnections() <= 21; },
                              "the idle connections to be closed down to the cap");
    EXPECT_LE(http.liveConnections(), 21u);
    http.Stop();
  }
}

// Connections are handed round the loops as they are accepted, and every request of one connection
// is served on the one thread of its loop.
TEST(EventLoopTest, AConnectionStaysOnOneLoopAndConnectionsAreHandedRoundAllOfThem) {
  std::mutex lock;
  // Written from three loop threads, hence the lock. Each connection asks for a path of its own,
  // so the set under a path holds the threads that served that one connection.
  std::map<std::string, std::set<std::thread::id>> threadsOf;  // by path: one connection's requests
  HttpServer http(
      [&](const Request& r) {
        std::lock_guard guard(lock);
        threadsOf[r.path].insert(std::this_thread::get_id());
        return PlainTextReply(200, "ok");
      },
      HttpServerOptions{.ioThreads = 3});
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  http.Start();
  for (int c = 0; c < 6; ++c) {
    std::string requests;
    for (int i = 0; i < 5; ++i) {
      // All five requests go out in one write; only the last asks for a close, which is what ends
      // the read in rawExchange.
      requests += "GET /c" + std::to_string(c) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                  (i == 4 ? "Connection: close\r\n" : "") + "\r\n";
    }
    const std::string answer = rawExchange(http.Port(), requests);
    std::size_t answered = 0;
    for (std::size_t at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answer.find("HTTP/1.1 200 OK", at + 1)) {
      ++answered;
    }
    EXPECT_EQ(answered, 5u) << answer;
  }
  // threadsOf is read without the lock below, so the loops have to be stopped first.
  http.Stop();
  std::set<std::thread::id> all;
  ASSERT_EQ(threadsOf.size(), 6u);
  for (const auto& [path, threads] : threadsOf) {
    EXPECT_EQ(threads.size(), 1u) << path;
    all.insert(threads.begin(), threads.end());
  }
  // Six connections handed round three loops give each loop two, so all three thread ids must turn
  // up.
  EXPECT_EQ(all.size(), 3u);
}

TEST(ConnectionCapTest, ConnectionsThatNeverFinishTheirHandshakeMakeRoomForNewClients) {
  HttpServer http([](const Request&) { return PlainTextReply(200, "ok"); },
                  HttpServerOptions{.ioThreads = 1, .maxConnections = 20, .tls = testTls()});
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  http.Start();
  net::io_context io;
  std::vector<tcp::socket> silent;  // connected, never a byte of a handshake
  for (int i = 0; i < 200; ++i) {
    silent.emplace_back(io);
    silent.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http.Port()));
  }
  // The new client needs a full handshake and an answer although 200 silent connections came
  // before it, so some of those must be dropped without ever having sent a request.
  const std::string answer = tlsExchange(http.Port(), testPki().ca,
                                         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 120);
  EXPECT_NE(answer.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << answer;
  orv42::testing::WaitUntil([&] { return http.liveConnections() <= 21; },
                            "the silent connections to be closed down to the cap");
  EXPECT_LE(http.liveConnections(), 21u);
  http.Stop();
}

TEST(DevStaticTest, NamesWithNulAndDirectoriesAreNotFiles) {
  namespace fs = std::filesystem;
  // The working directory belongs to the whole process and the development server finds its files
  // relative to it, so it is changed to a directory made for this test and put back before that
  // directory is deleted.
  const fs::path old = fs::current_path();
  char tmpl[] = "/tmp/orv42-dev-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::current_path(dir);
  fs::create_directories("cmd/orv42/frontend/sub");
  std::ofstream("cmd/orv42/frontend/orv.js") << "console.log(1);";
  audit::Logger quiet(false);
  Server server({}, true, quiet);
  // The explicit length of 19 keeps the NUL and the .png behind it. Without it the string would
  // stop after 14 characters at /static/orv.js, a file that exists, and the case would get 200.
  const std::pair<std::string, int> cases[] = {
      {"/static/orv.js", 200}, {std::string("/static/orv.js\0.png", 19), 404}, {"/static/sub", 404}, {"/static/sub/", 404}};
  for (const auto& [path, status] : cases) {
    Request r;
    r.method = "GET";
    r.target = r.path = path;
    Response answer = server.handleStatic(r);
    EXPECT_EQ(answer.status, status) << path;
    if (status == 404) {
      EXPECT_EQ(answer.body, "404 page not found\n");
    }
  }
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv42::web
