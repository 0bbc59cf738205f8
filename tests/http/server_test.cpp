// The server over real sockets: keep-alive, HEAD, the body limit, transfer codings, binding, concurrency,
// the connection bound, running out of descriptors, and shutdown.
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "http/middleware.hpp"
#include "http/origins.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "server_support.hpp"

namespace tsb::http {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

Handler echoHandler() {
  return [](Exchange& ex) {
    ex.res.set(bhttp::field::content_type, "text/plain");
    ex.res.body() = std::string(ex.method()) + " " + ex.target.path + " " + std::to_string(ex.req.body().size());
  };
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s(echoHandler());
  Client c(s.port());
  for (int i = 0; i < 3; ++i) {
    auto res = c.send(Request{bhttp::verb::post, "/x", 11});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "POST /x 0");
    EXPECT_TRUE(res.keep_alive());
  }
  Request last{bhttp::verb::get, "/bye", 11};
  last.keep_alive(false);
  auto res = c.send(std::move(last));
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closedByServer());
}

// However the bytes of a request are cut into writes, each request is read whole and on its own: what
// has already arrived is parsed at once, what is missing is waited for.
TEST(Server, RequestsAreReadWholeHoweverTheirBytesArrive) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"whole", {post}, {"POST /p 5"}},
      {"three requests in one write", {post + get + chunked}, {"POST /p 5", "GET /g 0", "POST /c 3"}},
      {"head cut in two", {post.substr(0, 20), post.substr(20)}, {"POST /p 5"}},
      {"body cut in two", {post.substr(0, post.size() - 3), post.substr(post.size() - 3)}, {"POST /p 5"}},
      {"chunks cut apart", {chunked.substr(0, chunked.size() - 8), chunked.substr(chunked.size() - 8)}, {"POST /c 3"}},
      {"second request cut in two", {post + get.substr(0, 10), get.substr(10)}, {"POST /p 5", "GET /g 0"}},
  };
  RunningServer s(echoHandler());
  for (const Case& c : cases) {
    Client client(s.port());
    for (const std::string& bytes : c.writes) {
      client.sendRaw(bytes);
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string& answer : c.answers) {
      auto res = client.read();
      EXPECT_EQ(res.result_int(), 200u) << c.name;
      EXPECT_EQ(res.body(), answer) << c.name;
    }
  }
}

TEST(Server, HeadSendsTheHeadersWithoutTheBody) {
  RunningServer s(echoHandler());
  Client c(s.port());
  auto res = c.send(Request{bhttp::verb::head, "/h", 11});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bhttp::field::content_length], "9");  // "HEAD /h 0"
  EXPECT_EQ(res.body(), "");
  // The connection is still in step: the next answer is read cleanly.
  EXPECT_EQ(c.send(Request{bhttp::verb::get, "/g", 11}).body(), "GET /g 0");
}

TEST(Server, NoContentAnswerCarriesNoLength) {
  RunningServer s(corsMiddleware(echoHandler()));
  Client c(s.port());
  auto res = c.send(Request{bhttp::verb::options, "/api/device/request", 11});
  EXPECT_EQ(res.result_int(), 204u);
  EXPECT_EQ(res.count(bhttp::field::content_length), 0u);
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(c.send(Request{bhttp::verb::get, "/next", 11}).body(), "GET /next 0");
}

TEST(Server, UnreadableRequestGets400AndTheConnectionCloses) {
  RunningServer s(echoHandler());
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
    Client c(s.port());
    c.sendRaw(raw);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 400u) << raw;
    EXPECT_TRUE(res.body().starts_with("400 Bad Request")) << raw;
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  RunningServer s(echoHandler());
  Client c(s.port());
  c.sendRaw("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100u);
  c.sendRaw("hello");
  EXPECT_EQ(c.read().body(), "POST /up 5");
}

struct ExpectCase {
  const char* name;
  std::string head;  // request line and headers, without the blank line
  bool interim;      // 100 Continue comes before the answer
  unsigned status;   // 417: refused before the handler; otherwise the handler's answer
};

void PrintTo(const ExpectCase& c, std::ostream* os) { *os << c.name; }

class Expectations : public ::testing::TestWithParam<ExpectCase> {};

// Only 100-continue is an expectation the server meets; any other is answered 417 before the body is read
// or the handler runs, and the connection ends.
TEST_P(Expectations, OnlyContinueIsMet) {
  const ExpectCase& c = GetParam();
  std::atomic<int> reached{0};
  RunningServer s(corsMiddleware([&](Exchange& ex) {
    ++reached;
    ex.res.body() = ex.req.body();
  }));
  Client client(s.port());
  client.sendRaw(c.head + "\r\n");
  if (c.interim) {
    ASSERT_EQ(client.read().result_int(), 100u);
  }
  // A refusal comes without waiting for the body.
  if (c.status != 417) client.sendRaw("hello");
  auto res = client.read(c.head.starts_with("HEAD "));
  EXPECT_EQ(res.result_int(), c.status);
  if (c.status != 417) {
    EXPECT_EQ(res.body(), c.head.starts_with("POST ") ? "hello" : "");
    EXPECT_EQ(reached.load(), 1);
    return;
  }
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  if (!c.head.starts_with("HEAD ")) {
    EXPECT_EQ(res.body(), "{\"error\":\"expectation not supported\",\"success\":false}\n");
  }
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(reached.load(), 0);
}

const std::string kPost = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Expectations,
    ::testing::Values(
        ExpectCase{"continue", kPost + "Expect: 100-continue\r\n", true, 200},
        ExpectCase{"continue_any_case", kPost + "Expect: 100-Continue\r\n", true, 200},
        ExpectCase{"no_expect", kPost, false, 200}, ExpectCase{"empty_expect", kPost + "Expect: \r\n", false, 200},
        // An HTTP/1.0 client cannot take an interim answer: its 100-continue is ignored.
        ExpectCase{"continue_from_http_1_0", "POST /up HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n",
                   false, 200},
        ExpectCase{"other_value", kPost + "Expect: 200-ok\r\n", false, 417},
        ExpectCase{"continue_with_a_parameter", kPost + "Expect: 100-continue;x=1\r\n", false, 417},
        ExpectCase{"continue_and_another", kPost + "Expect: 100-continue, x\r\n", false, 417},
        ExpectCase{"another_on_a_second_line", kPost + "Expect: 100-continue\r\nExpect: x\r\n", false, 417},
        ExpectCase{"other_from_http_1_0", "POST /up HTTP/1.0\r\nContent-Length: 5\r\nExpect: x\r\n", false, 417},
        ExpectCase{"other_on_a_get", "GET /g HTTP/1.1\r\nHost: x\r\nExpect: x\r\n", false, 417},
        ExpectCase{"other_on_a_head", "HEAD /g HTTP/1.1\r\nHost: x\r\nExpect: x\r\n", false, 417}));

// The target's authority is the host an absolute-form request is for; its Host header counts for nothing.
// Every check of the host sees the target's: the allowed names, and the origin layer's own-page test.
TEST(Server, AnAbsoluteFormTargetNamesTheHost) {
  ScratchDir dir;
  auto logger = logging::Logger::NewLogger(dir.path());
  auto hosts = makeHostPolicy({});
  auto origins = makeOriginPolicy({"https://till.example"});
  ASSERT_TRUE(hosts && origins);
  RunningServer s(
      checkHost(*hosts, HostScope::DashboardOnly, *logger, restrictOrigins(*origins, *logger, [](Exchange& ex) {
        ex.res.body() = std::string(ex.req[bhttp::field::host]) + " " + ex.target.path;
      })));
  const std::string ownOrigin = "Origin: http://127.0.0.1:5150\r\n";
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
    std::string body;
  } const cases[] = {
      {"borrowed name in the target", "GET http://attacker.example:5150/ HTTP/1.1\r\nHost: localhost:5150\r\n", 403,
       "{\"error\":\"host not allowed\",\"success\":false}\n"},
      {"own name in the target", "GET http://localhost:5150/ HTTP/1.1\r\nHost: attacker.example:5150\r\n", 200,
       "localhost:5150 /"},
      {"no host in the target", "GET http:///web/app.js HTTP/1.1\r\nHost: localhost\r\n", 403,
       "{\"error\":\"host not allowed\",\"success\":false}\n"},
      {"borrowed name in the Host header", "GET / HTTP/1.1\r\nHost: attacker.example:5150\r\n", 403,
       "{\"error\":\"host not allowed\",\"success\":false}\n"},
      {"an HTTP/1.0 request without a Host header", "GET http://attacker.example/ HTTP/1.0\r\n", 403,
       "{\"error\":\"host not allowed\",\"success\":false}\n"},
      {"own page, named by the target",
       "POST http://127.0.0.1:5150/x HTTP/1.1\r\nHost: evil.example:5150\r\n" + ownOrigin, 200, "127.0.0.1:5150 /x"},
      {"own page, named by the Host header only",
       "POST http://evil.example:5150/x HTTP/1.1\r\nHost: 127.0.0.1:5150\r\n" + ownOrigin, 403,
       "{\"error\":\"origin not allowed\",\"success\":false}\n"},
      {"own page in origin form", "POST /x HTTP/1.1\r\nHost: 127.0.0.1:5150\r\n" + ownOrigin, 200, "127.0.0.1:5150 /x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port());
    client.sendRaw(c.head + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    auto res = client.read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
}

struct CodingCase {
  const char* name;
  std::string headers;
  unsigned status;  // 0: read and answered by the handler
  std::string text;
};

void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.name; }

class TransferCodings : public ::testing::TestWithParam<CodingCase> {};

TEST_P(TransferCodings, OnlyChunkedIsReadAndAnythingElseClosesTheConnection) {
  const CodingCase& c = GetParam();
  std::atomic<int> reached{0};
  RunningServer s([&](Exchange& ex) {
    ++reached;
    ex.res.body() = ex.req.body();
  });
  Client client(s.port());
  client.sendRaw("POST /x HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n5\r\nhello\r\n0\r\n\r\n");
  auto res = client.read();
  if (c.status == 0) {
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "hello");
    EXPECT_EQ(reached.load(), 1);
    return;
  }
  EXPECT_EQ(res.result_int(), c.status);
  EXPECT_EQ(res.body(), c.text);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(reached.load(), 0);
}

const std::string kUnsupported = "501 Not Implemented: unsupported transfer coding";
const std::string kNotLast = "400 Bad Request: chunked must be the last transfer coding";

INSTANTIATE_TEST_SUITE_P(
    Table, TransferCodings,
    ::testing::Values(CodingCase{"chunked", "Transfer-Encoding: chunked\r\n", 0, ""},
                      CodingCase{"chunked_any_case", "Transfer-Encoding:  Chunked \r\n", 0, ""},
                      CodingCase{"gzip", "Transfer-Encoding: gzip\r\n", 501, kUnsupported},
                      CodingCase{"identity", "Transfer-Encoding: identity\r\n", 501, kUnsupported},
                      CodingCase{"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", 501, kUnsupported},
                      CodingCase{"on_two_lines", "Transfer-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n", 501,
                                 kUnsupported},
                      CodingCase{"chunked_with_a_parameter", "Transfer-Encoding: chunked;x=1\r\n", 501, kUnsupported},
                      CodingCase{"chunked_then_gzip", "Transfer-Encoding: chunked, gzip\r\n", 400, kNotLast},
                      CodingCase{"chunked_twice", "Transfer-Encoding: chunked, chunked\r\n", 400, kNotLast},
                      CodingCase{"no_coding", "Transfer-Encoding: ,\r\n", 400, kNotLast}));

// ---- Body limit ------------------------------------------------------------------------------------------

struct LimitFixture : ::testing::Test {
  std::atomic<int> reached{0};
  RunningServer server{corsMiddleware([this](Exchange& ex) {
    ++reached;
    ex.res.body() = std::to_string(ex.req.body().size());
  })};

  void expectTooLarge(const bhttp::response<bhttp::string_body>& res) {
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"error\":\"request body too large\",\"success\":false}\n");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    EXPECT_FALSE(res.keep_alive());
  }
};

TEST_F(LimitFixture, DeclaredLengthAboveTheLimitIsRefusedBeforeAnyByteIsSent) {
  Client c(server.port());
  // Only the head goes out: the answer must come without the server waiting for the body.
  c.sendRaw("POST /api/device/request HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
            "\r\n\r\n");
  expectTooLarge(c.read());
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(LimitFixture, ChunkedBodyIsCutOffAtTheLimit) {
  Client c(server.port());
  c.sendRaw("POST /api/init HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1 << 20, 'a');
  const std::string framed = "100000\r\n" + chunk + "\r\n";
  boost::system::error_code ec;
  for (int i = 0; i < 17 && !ec; ++i) asio::write(c.socket(), asio::buffer(framed), ec);
  expectTooLarge(c.read());
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(LimitFixture, BodyOfExactlyTheLimitIsAccepted) {
  auto res = roundTrip(server.port(), bhttp::verb::post, "/x", std::string(kMaxBodyBytes, 'b'));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), std::to_string(kMaxBodyBytes));
}

// ---- After-write work and faults ---------------------------------------------------------------------

TEST(Server, AfterWriteRunsOnceTheAnswerIsOutAlsoAfterAFault) {
  testsupport::ScratchDir dir;
  const std::string crashLogDir = dir.path().string();
  std::promise<std::string> ran;
  Router router;
  router.handle("POST /api/device/request", [&](Exchange& ex) {
    ex.afterWrite = [&ran] { ran.set_value("after"); };
    throw std::runtime_error("boom");
  });
  RunningServer s(corsMiddleware(recoveryMiddleware(crashLogDir, std::ref(router))));
  auto res = roundTrip(s.port(), bhttp::verb::post, "/api/device/request", "{}");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "{\"error\":\"boom\",\"type\":\"panic\"}\n");
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "after");
}

TEST(Server, FaultWithoutRecoveryLayerDropsOnlyThatConnection) {
  RunningServer s([](Exchange& ex) {
    if (ex.target.path == "/boom") throw std::runtime_error("boom");
    ex.res.body() = "ok";
  });
  Client c(s.port());
  c.sendRaw("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(roundTrip(s.port(), bhttp::verb::get, "/fine").body(), "ok");
}

// ---- Binding ------------------------------------------------------------------------------------------

TEST(Server, BindFailuresAreClearTexts) {
  Server first(echoHandler());
  ASSERT_TRUE(first.bind(0));
  const std::int64_t taken = first.port();

  Server second(echoHandler());
  auto inUse = second.bind(taken);
  ASSERT_FALSE(inUse);
  EXPECT_TRUE(inUse.error().message().starts_with("listen tcp 0.0.0.0:" + std::to_string(taken) + ": bind: "))
      << inUse.error().message();

  for (std::int64_t port : {std::int64_t{70000}, std::int64_t{65536}, std::int64_t{-1}}) {
    Server s(echoHandler());
    auto r = s.bind(port);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().message(), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(Server, ReachableOverIPv4AndIPv6Loopback) {
  RunningServer s(echoHandler());
  EXPECT_EQ(roundTrip(s.port(), bhttp::verb::get, "/v4").body(), "GET /v4 0");
  std::unique_ptr<Client> v6;
  try {
    v6 = std::make_unique<Client>(s.port(), "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(v6->send(Request{bhttp::verb::get, "/v6", 11}).body(), "GET /v6 0");
}

// ---- Concurrency and shutdown ---------------------------------------------------------------------------

TEST(Server, SlowRequestsDoNotBlockAccepting) {
  constexpr int kSlow = 64;
  Gate release;
  std::atomic<int> waiting{0};
  ServerOptions options;
  options.maxConnectionsPerAddress = 2 * kSlow;  // every client here comes from this machine
  RunningServer s(
      [&](Exchange& ex) {
        if (ex.target.path == "/slow") {
          ++waiting;
          release.wait();
        }
        ex.res.body() = ex.target.path;
      },
      options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSlow; ++i) {
    clients.push_back(std::make_unique<Client>(s.port()));
    Request req{bhttp::verb::get, "/slow", 11};
    req.set(bhttp::field::host, "x");
    bhttp::write(clients.back()->socket(), req);
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == kSlow; })) << waiting.load();
  EXPECT_EQ(roundTrip(s.port(), bhttp::verb::get, "/fast").body(), "/fast");
  release.open();
  for (auto& c : clients) EXPECT_EQ(c->read().body(), "/slow");
}

TEST(Server, ShutdownWaitsForTheRequestInProgress) {
  Gate entered, release;
  RunningServer s([&](Exchange& ex) {
    entered.open();
    release.wait();
    ex.res.body() = "finished";
  });
  Client busy(s.port());
  Client idle(s.port());
  busy.sendRaw("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.waitFor(10s));

  auto stopped = std::async(std::launch::async, [&] { s.server().shutdown(); });
  // The idle keep-alive connection is closed at once; the busy one is waited for.
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);

  release.open();
  auto res = busy.read();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_FALSE(res.keep_alive());  // no further requests on a closing server
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(busy.closedByServer());

  // New connections are no longer accepted; a second shutdown is harmless.
  s.stop();
  EXPECT_TRUE(s.result().has_value());
  s.server().shutdown();
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()), ec);
  EXPECT_TRUE(ec);
}

TEST(Server, ShutdownClosesConnectionsStillReceivingARequest) {
  std::atomic<int> reached{0};
  RunningServer s([&](Exchange& ex) {
    ++reached;
    ex.res.body() = "answered";
  });
  Client halfHead(s.port());
  halfHead.sendRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Le");
  Client halfBody(s.port());
  halfBody.sendRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer says the server has the head and is reading the body.
  ASSERT_EQ(halfBody.read().result_int(), 100u);
  halfBody.sendRaw("12345");

  auto stopped = std::async(std::launch::async, [&] { s.server().shutdown(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(halfHead.closedByServer());
  EXPECT_TRUE(halfBody.closedByServer());
  EXPECT_EQ(reached.load(), 0);
}

// A stop request may come while start-up binds (the stop listener runs from before the bind): either the
// socket is bound and then closed, or nothing is bound; serving then ends at once either way.
TEST(Server, AStopDuringBindingLeavesNothingListening) {
  for (int round = 0; round < 50; ++round) {
    Server server(echoHandler());
    std::thread stopper([&] { server.shutdown(); });
    auto bound = server.bind(0);
    stopper.join();
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_TRUE(server.serve().has_value());
    if (server.port() == 0) continue;
    boost::system::error_code ec;
    asio::io_context ioc;
    tcp::socket probe(ioc);
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_TRUE(ec) << "still listening on " << server.port();
  }
}

TEST(Server, ShutdownBeforeServingMakesServeReturnAtOnce) {
  Server server(echoHandler());
  ASSERT_TRUE(server.bind(0));
  server.shutdown();
  EXPECT_TRUE(server.serve().has_value());
}

// ---- The connection bound and shortages --------------------------------------------------------------

// What the server reported, with the time of each line.
class ReportLog {
 public:
  std::function<void(logging::LogLevel, const std::string&)> sink() {
    return [this](logging::LogLevel level, const std::string& message) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, message, std::chrono::steady_clock::now()});
    };
  }
  struct Line {
    logging::LogLevel level;
    std::string message;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Line> at(logging::LogLevel level) {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// A client that sends one request and reads its answer; false when the server closed instead.
bool served(std::uint16_t port, const std::string& path) {
  try {
    Client c(port);
    return c.send(Request{bhttp::verb::get, path, 11}).result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(Server, AConnectionBeyondTheBoundIsAnswered503WithoutAThreadAndAFreedPlaceIsServed) {
  std::atomic<int> held{0};
  std::atomic<int> reached{0};
  Gate releaseFirst;
  Gate releaseSecond;
  ReportLog reports;
  ServerOptions options;
  options.maxConnections = 2;
  options.log = reports.sink();
  RunningServer s(corsMiddleware([&](Exchange& ex) {
                    ++reached;
                    if (ex.target.path == "/1" || ex.target.path == "/5") {
                      ++held;
                      (ex.target.path == "/1" ? releaseFirst : releaseSecond).wait();
                    }
                    ex.res.body() = ex.target.path;
                  }),
                  options);
  // Both places taken by requests in progress: neither may give its place to a newcomer.
  auto first = std::make_unique<Client>(s.port());
  Client second(s.port());
  first->sendRaw("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  second.sendRaw("GET /5 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));

  for (int i = 0; i < 3; ++i) {
    Client beyond(s.port());
    beyond.sendRaw("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = beyond.read();
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[bhttp::field::access_control_allow_methods], "*");
    EXPECT_EQ(res[bhttp::field::access_control_allow_headers], "*");
    EXPECT_EQ(res.body(), "{\"error\":\"too many connections\",\"success\":false}\n");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(beyond.closedByServer());
  }
  EXPECT_EQ(reached.load(), 2);
  // One line for the three refusals made within a second.
  const auto warnings = reports.at(logging::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Connection limit of 2 reached: refused a connection with 503");

  // The first client leaves while its request is in progress: once that is over, its place is taken by the
  // next one while the second request still holds the other.
  first.reset();
  releaseFirst.open();
  EXPECT_TRUE(eventually([&] { return served(s.port(), "/4"); }));
  releaseSecond.open();
  EXPECT_EQ(second.read().body(), "/5");
}

// At the bound, the connection that has waited longest for its next request makes room for a newcomer;
// connections in the middle of a request keep their places.
TEST(Server, ANewcomerAtTheBoundTakesThePlaceOfTheLongestWaiting) {
  ServerOptions options;
  options.maxConnections = 3;
  RunningServer s(corsMiddleware([&](Exchange& ex) { ex.res.body() = ex.target.path; }), options);
  Client oldest(s.port());
  EXPECT_EQ(oldest.send(Request{bhttp::verb::get, "/1", 11}).body(), "/1");
  // The server begins to count a wait just after its client may have read the answer, and on a busy machine
  // that thread can be held up for a while: the pause keeps the newer connection's wait later.
  std::this_thread::sleep_for(300ms);
  Client newer(s.port());
  EXPECT_EQ(newer.send(Request{bhttp::verb::get, "/2", 11}).body(), "/2");
  Client busy(s.port());
  busy.sendRaw("GET /3 HTTP/1.1\r\n");

  // A connection can give its place up once the server waits for its next request, which may be a moment
  // after the client has read its answer; a newcomer turned away before that holds no place.
  EXPECT_TRUE(eventually([&] { return served(s.port(), "/4"); }));
  EXPECT_TRUE(oldest.closedByServer());
  EXPECT_EQ(newer.send(Request{bhttp::verb::get, "/5", 11}).body(), "/5");
  busy.sendRaw("Host: x\r\n\r\n");
  EXPECT_EQ(busy.read().body(), "/3");
}

#ifndef _WIN32
// Each connection served takes four descriptors here. With the limit a few connections above what is open,
// clients keep coming after the table is full: each is closed at once, the ERR lines come at most once a
// second, and serving resumes once descriptors are free again.
TEST(Server, OutOfDescriptorsAConnectionIsClosedReportedAndServingResumes) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer, built in with it here, checks memory through a pipe of its own: with the
  // table full it takes sound objects for broken ones.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  ReportLog reports;
  ServerOptions options;
  options.log = reports.sink();
  RunningServer s(echoHandler(), options);

  // The clients' sockets are opened before the limit is lowered, so only the server's side meets it.
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeClients{clients};

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit leaves exactly twenty free descriptor numbers, counting the gaps between open ones.
  std::set<int> inUse;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    inUse.insert(std::stoi(entry.path().filename().string()));
  int limit = 0;
  for (int free = 0; free < 20; ++limit)
    if (!inUse.contains(limit)) ++free;
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  std::size_t answered = 0;
  int closed = 0;
  for (int fd : clients) {
    if (closed >= 3) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(s.port());
    const std::string request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
    char answer[256] = {};
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (sent && ::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer).starts_with("HTTP/1.1 200 "))
      ++answered;
    else
      ++closed;
  }
  EXPECT_GE(closed, 2) << answered << " served";
  ASSERT_TRUE(eventually([&] { return !reports.at(logging::kError).empty(); }));
  const auto errors = reports.at(logging::kError);
  EXPECT_THAT(errors[0].message, ::testing::StartsWith("Connection closed unserved: "));
  for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_GE(errors[i].at - errors[i - 1].at, 990ms);

  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int& fd : clients) ::close(std::exchange(fd, -1));
  clients.clear();
  EXPECT_TRUE(eventually([&] { return served(s.port(), "/again"); }));
}
#endif

#ifndef _WIN32
// Every connection has an I/O context of its own, with descriptors. Connections that were all open at once
// and then ended must give them back without another client coming to make the server look.
TEST(Server, EndedConnectionsGiveBackTheirDescriptorsWithoutANextClient) {
  RunningServer s(echoHandler());
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  EXPECT_EQ(roundTrip(s.port(), bhttp::verb::get, "/first").result_int(), 200u);
  const auto idle = openDescriptors();
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(s.port()));
      EXPECT_EQ(clients.back()->send(Request{bhttp::verb::get, "/held", 11}).result_int(), 200u);
    }
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= idle; }))
      << openDescriptors() << " descriptors open, " << idle << " before the clients came";
}
#endif

TEST(Server, ServeWithoutABoundSocketReportsTheFailure) {
  Server server(echoHandler());
  auto r = server.serve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("accept tcp: ")) << r.error().message();
}

}  // namespace
}  // namespace tsb::http
