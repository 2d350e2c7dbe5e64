// web_bench: vorweb's front under 64 concurrent keep-alive clients on loopback, an
// authenticated cheap GET (the navigator) and the login POST, against cpp-httplib's bare
// hello-world server with the same thread pool in the same run.  The last line is the
// ratio of the GET rates.  Goal: at least 0.5x, p99 under 10 ms.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "controller/startup.h"
#include "routers/engine.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvor/zucfgvor.h"
#include "zujwt/zujwt.h"
#include "zulog/zulog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr auto kRun = std::chrono::seconds(3);

struct Result {
  double rate = 0;  // requests per second
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  uint64_t errors = 0;
};

// Each client keeps one connection and sends requests back to back until the time is up.
Result Load(int port, const std::function<httplib::Result(httplib::Client&, int, uint64_t)>& send, int want) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> go{false};
  const auto end_at = Clock::now() + std::chrono::milliseconds(200) + kRun;
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      while (!go.load()) std::this_thread::yield();
      for (uint64_t n = 0; Clock::now() < end_at; ++n) {
        auto t0 = Clock::now();
        auto r = send(c, i, n);
        auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != want) {
          if (errors++ == 0)
            std::fprintf(stderr, "first failure: %s\n",
                         r ? (std::to_string(r->status) + " " + r->body).c_str() : httplib::to_string(r.error()).c_str());
        }
        lat[i].push_back(dt);
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.rate = all.size() / secs;
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max_ms = all.back();
  }
  r.errors = errors;
  return r;
}

void Print(const char* what, const Result& r) {
  std::printf("%-28s %10.0f req/s  p50 %6.3f ms  p99 %6.3f ms  max %8.3f ms  errors %llu\n", what, r.rate, r.p50_ms,
              r.p99_ms, r.max_ms, static_cast<unsigned long long>(r.errors));
}

}  // namespace

int main() {
  zulog::Logger().SetLevel(0);
  vortest::TempDir dir;
  vortest::WriteText(dir / "vor.json", R"({"area":"eu","role":"device"})");
  zucfgvor::SetPath(dir / "vor.json");
  zujwt::Init("web-bench-key");

  using namespace vorweb::routers;
  vorweb::controller::InitStartup();
  auto engine = std::make_shared<Engine>(std::make_shared<vorweb::middlewares::ZuBlocker>("all", 1000), "");
  Routes(*engine, ReadGates());
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.keep_alive_max = 1000000;
  Server web(engine, o);
  if (auto e = web.Bind()) {
    std::fprintf(stderr, "bind: %s\n", e.text().c_str());
    return 1;
  }
  std::thread web_thread([&] { web.Serve(); });

  // The bare server: same pool size, keep-alive and TCP_NODELAY.
  httplib::Server bare;
  bare.new_task_queue = [n = o.threads] { return new httplib::ThreadPool(n); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(o.keep_alive_max);
  bare.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("Hello World!", "text/plain"); });
  int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });

  auto token = zujwt::GenToken("qelvo").access;
  httplib::Headers auth{{"Authorization", "Bearer " + token}};

  Result hello = Load(bare_port, [](httplib::Client& c, int, uint64_t) { return c.Get("/hello"); }, 200);
  Print("bare hello GET", hello);
  Result logo = Load(web.Port(), [](httplib::Client& c, int, uint64_t) { return c.Get("/api/v1/logo"); }, 200);
  Print("vorweb logo GET (no token)", logo);
  Result nav = Load(web.Port(), [&](httplib::Client& c, int, uint64_t) { return c.Get("/api/v1/navigator", auth); }, 200);
  Print("vorweb navigator GET", nav);
  // Each login gets its own URL so that the limiter lets it through.
  Result login = Load(
      web.Port(),
      [](httplib::Client& c, int i, uint64_t n) {
        return c.Post("/api/v1/auth/login?c=" + std::to_string(i) + "." + std::to_string(n),
                      R"({"username":"qelvo","password":"qelvo"})", "application/json");
      },
      200);
  Print("vorweb login POST", login);

  web.Shutdown();
  bare.stop();
  web_thread.join();
  bare_thread.join();
  std::printf("vorweb GET vs bare server: %.2fx\n", hello.rate > 0 ? nav.rate / hello.rate : 0.0);
  return 0;
}
