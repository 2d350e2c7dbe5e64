// The route table's gates, the navigator, the static files and the server's own answers,
// through an in-process server on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "controller/startup.h"
#include "routers/engine.h"
#include "tempfix/temp_fixture.h"
#include "zuconfig/zuconfig.h"

namespace vorweb::routers {
namespace {

TEST(VorwebRoutes, GatesDecideWhichRoutesExist) {
  struct Case {
    Gates g;
    const char* method;
    const char* path;
    bool exists;
  };
  // The two sets differ in area alone, so a route that exists under one and not the other is
  // decided by the area.
  Gates plain{"BALTO", "device", "EU"};
  Gates morbel{"BALTO", "device", "MORBEL"};
  const Case cases[] = {
      {plain, "GET", "/api/v1/logo", true},
      {plain, "PUT", "/api/v1/reset_password", true},
      {plain, "GET", "/api/v1/reset_password", false},  // unlisted method
      {plain, "POST", "/api/v1/auth/login", true},
      {plain, "GET", "/api/v1/auth/refresh_token", true},
      {plain, "POST", "/api/v1/password", true},
      {plain, "GET", "/api/v1/navigator", true},
      {plain, "GET", "/api/v1/network/aggregator", true},
      {plain, "PUT", "/api/v1/network/aggregator", true},
      {plain, "POST", "/api/v1/network/aggregator", false},
      {morbel, "GET", "/api/v1/network/aggregator", false},
      {plain, "GET", "/api/v1/network/aggregator/", false},
  };
  // A new engine per row keeps the routes of one set of gates out of the next row. No limiter,
  // static directory or socket is needed to ask for a route.
  for (const auto& c : cases) {
    Engine e(nullptr, "");
    Routes(e, c.g);
    EXPECT_EQ(e.HasRoute(c.method, c.path), c.exists) << c.method << " " << c.path << " area " << c.g.area;
  }
}

TEST(VorwebRoutes, NavigatorMenus) {
  struct Case {
    controller::Startup s;
    const char* second_bar;
  };
  controller::Startup arden;
  arden.model = "arden-x1";
  arden.area = "MORBEL";
  arden.role = "aggserv";
  arden.hasWan = arden.hasLan = arden.hasWifi = true;
  controller::Startup balto;
  balto.model = "BALTO";
  balto.role = "device";
  // Copied after balto is filled in, so only the role and the hotspot differ. The mixed-case role
  // still brings "nat" into the advanced menu, which shows that the role is compared without
  // regard to letter case.
  controller::Startup caps = balto;
  caps.role = "AggServ";
  caps.hasHotspot = true;
  const Case cases[] = {
      // No modem settings file on this machine: no "modem".
      {arden, R"({"advanced":["ipsec","l2tp","nat"],"common":["wan","lan","wifi"],"system":["device"]})"},
      {balto, R"({"advanced":["p2p","switch","route"],"common":["aggregator"],"system":["device"]})"},
      {caps, R"({"advanced":["p2p","switch","route","nat"],"common":["aggregator","hotspot"],"system":["device"]})"},
  };
  for (const auto& c : cases) {
    // The handler takes its input from these process-wide values, not from the request, so they
    // are set before the direct call.
    controller::SetStartupValues(c.s);
    httplib::Request req;
    httplib::Response res;
    controller::Ctx ctx{req, res, {}};
    controller::NavigatorHandler(ctx);
    EXPECT_EQ(res.body, std::string(R"({"nav":{"nav_bar":["home","common","advanced","system"],"second_bar":)") +
                            c.second_bar + "}}");
  }
  // Puts default values back so that the last row does not leak into tests that run later in this
  // process.
  controller::SetStartupValues({});
}

class ServerTest : public ::testing::Test {
 protected:
  vortest::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Server> server;
  std::thread serving;

  // Routes are added before the server starts, so the serving thread never sees the table change.
  // Bind comes before the thread starts, which makes the port known to the tests and lets early
  // connections wait in the listen queue.
  void Run(std::string static_dir) {
    engine = std::make_shared<Engine>(std::make_shared<middlewares::ZuBlocker>("all", 1000), static_dir);
    // Registered as "/boom" but requested as "/api/v1/boom": Handle puts the API prefix in front.
    // The exception text must not show up in the answer.
    engine->Handle({"GET"}, "/boom", NoToken, [](controller::Ctx&) { throw std::runtime_error("secret detail"); });
    engine->Handle({"GET"}, "/private", Token, [](controller::Ctx& c) { c.JSON(200, zu::ojson::object()); });
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; Port() tells which one it was.
    o.port = 0;
    o.threads = 4;
    o.body_limit = 1024;
    server = std::make_unique<Server>(engine, o);
    ASSERT_FALSE(server->Bind());
    serving = std::thread([this] { server->Serve(); });
  }
  // Both checks are needed: the server is null if Run was never called, and the thread is not
  // joinable if Bind failed. Shutdown goes first because Serve has to return before join can.
  void TearDown() override {
    if (server) server->Shutdown();
    if (serving.joinable()) serving.join();
  }
  // Uses a new connection per request. The result is false when no HTTP answer came at all, so
  // tests assert it before reading a status.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server->Port());
    return c.Get(path);
  }
};

TEST_F(ServerTest, OwnAnswersCarryTheErrorObjectAndCors) {
  Run("");
  auto boom = Get("/api/v1/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, R"({"code":1099,"msg":"internal error"})");
  EXPECT_EQ(boom->get_header_value("Access-Control-Allow-Origin"), "*");
  auto none = Get("/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(none->get_header_value("Access-Control-Allow-Credentials"), "true");
  // The route exists but the request has no token, so the token check answers instead of the
  // handler.
  auto priv = Get("/api/v1/private");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->body, R"({"code":1033,"msg":"invalid token "})");
  httplib::Client c("127.0.0.1", server->Port());
  // The path is registered for GET alone. PATCH gets "no route" and not the token error, so the
  // method is matched before the token is checked.
  auto patch = c.Patch("/api/v1/private", "{}", "application/json");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 404);
  EXPECT_EQ(patch->body, R"({"code":1011,"msg":"no route"})");
  // 4096 bytes exceed the 1024 allowed. POST has no route here either, yet the answer is 413 and
  // not 404: the size limit applies first.
  auto big = c.Post("/api/v1/private", std::string(4096, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(ServerTest, StaticFilesStayInsideTheirDirectory) {
  vortest::WriteText(dir / "www/index.html", "<p>home</p>");
  vortest::WriteText(dir / "www/js/app.js", "x=1");
  vortest::WriteText(dir / "www/empty/.keep", "");
  // Lies beside www, not in it, and really exists, so a 404 for it comes from the directory
  // boundary and not from a missing file.
  vortest::WriteText(dir / "secret.txt", "outside");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "www/link.txt");
  Run(dir / "www");
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // The encoded row decodes to /js/../../secret.txt, which climbs from www/js past www to the file
  // outside. Refusals look the same as a missing file, so they do not reveal that something is
  // there.
  const Case cases[] = {
      {"/", 200, "<p>home</p>"},
      {"/index.html", 200, "<p>home</p>"},
      {"/js/app.js", 200, "x=1"},
      {"//js//app.js", 200, "x=1"},
      {"/empty", 404, R"({"code":1011,"msg":"no route"})"},  // no index.html: no listing
      {"/../secret.txt", 404, R"({"code":1011,"msg":"no route"})"},
      {"/js/%2e%2e/%2e%2e/secret.txt", 404, R"({"code":1011,"msg":"no route"})"},
      {"/link.txt", 404, R"({"code":1011,"msg":"no route"})"},  // leads outside
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  EXPECT_EQ(Get("/js/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

// Decode also returns an error value that is false on success. The first input leaves out most
// keys to show the defaults, and its unknown key is ignored.
TEST(VorwebSettings, Decode) {
  zuconfig::Config c;
  ASSERT_FALSE(zuconfig::Decode(R"({"staticDir":"/www","other":1})", c));
  EXPECT_EQ(c.logLevel, 0u);
  EXPECT_EQ(c.staticDir, "/www");
  EXPECT_EQ(c.listenHost, "");
  EXPECT_EQ(c.listenPort, 80);
  EXPECT_EQ(c.mqttHost, "127.0.0.1");
  EXPECT_EQ(c.mqttPort, 1883);
  EXPECT_EQ(c.mqttPassword, "kotlaw");
  // The brackets of an IPv6 host are needed to tell its colons from the one before the port, and
  // they are stripped from the stored host.
  ASSERT_FALSE(zuconfig::Decode(R"({"logLevel":5,"listen":"[::1]:8080","mqttBroker":"10.0.0.1:1884"})", c));
  EXPECT_EQ(c.logLevel, 5u);
  EXPECT_EQ(c.listenHost, "::1");
  EXPECT_EQ(c.listenPort, 8080);
  EXPECT_EQ(c.mqttHost, "10.0.0.1");
  EXPECT_EQ(c.mqttPort, 1884);
  // In order: no JSON at all, an array instead of an object, a negative level, an address without
  // a colon, and a port above 65535.
  for (const char* bad : {"", "[]", R"({"logLevel":-1})", R"({"listen":"80"})", R"({"listen":":99999"})"})
    EXPECT_TRUE(zuconfig::Decode(bad, c)) << bad;
}

}  // namespace
}  // namespace vorweb::routers
