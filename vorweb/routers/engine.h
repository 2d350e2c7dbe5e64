// The HTTP engine: the global middleware chain, the route table under /api/v1 with its
// start-up gates, the token check and the no-route answer, served by cpp-httplib.
//
// Adding a view: write the handler (void(controller::Ctx&)) in controller/, then one line
// in Routes() of routers/routes.cpp:
//
//   e.Handle({"GET", "PUT"}, "/network/wan", Token, controller::Wan, s.hasWan);
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/respond.h"
#include "middlewares/blocker.h"

namespace vorweb::routers {

using Handler = std::function<void(controller::Ctx&)>;
enum TokenRule { NoToken, Token };

inline constexpr char kApiPrefix[] = "/api/v1";

// What the gates of the route table look at (Part of the start-up values and the model
// and role read while the engine is built).
struct Gates {
  std::string model;  // upper case
  std::string role;   // as stored
  std::string area;   // upper case
  bool hasWan = false, hasLan = false, hasHotspot = false, hasWifi = false, hasModem = false;
};

class Engine {
 public:
  Engine(std::shared_ptr<middlewares::Blocker> blocker, std::string static_dir);

  // Registers `h` for each method of `path` (below /api/v1) when `gate` holds; a route
  // whose gate is false does not exist.
  void Handle(const std::vector<std::string>& methods, const std::string& path, TokenRule token, Handler h,
              bool gate = true);

  // One request through the global chain, the route (token check, handler) or the
  // no-route answer.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  bool HasRoute(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    TokenRule token;
    Handler h;
  };
  std::shared_ptr<middlewares::Blocker> blocker_;
  std::string static_dir_;
  std::map<std::string, Route, std::less<>> routes_;  // key: method + " " + full path
};

// The gates from the identity record (model "BALTO" and role "device" when it cannot be
// read) and the start-up values.
Gates ReadGates();
// The route table.
void Routes(Engine& e, const Gates& g);
// The engine of the program: the limiter ("all", 1000 ms), the static files, the routes.
std::unique_ptr<Engine> Init(const std::string& static_dir);

// The HTTP server around an engine.
struct ServerOptions {
  std::string host;  // empty: every address
  int port = 80;
  size_t threads = 64;  // one per open connection while it is kept alive
  size_t body_limit = 1 << 20;
  time_t keep_alive_s = 2;
  size_t keep_alive_max = 1000;  // requests per connection
};

class Server {
 public:
  Server(std::shared_ptr<const Engine> engine, ServerOptions o);
  ~Server();
  // Binds the listening socket; the error text when that fails.
  zu::Error Bind();
  // The bound port (after Bind).
  int Port() const { return port_; }
  // Serves until Shutdown; false when serving ended for another reason.
  bool Serve();
  // Stops accepting, lets the active requests finish (Serve returns after that).
  void Shutdown();
  bool ShuttingDown() const { return stopping_.load(); }

 private:
  std::shared_ptr<const Engine> engine_;
  ServerOptions opt_;
  httplib::Server svr_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace vorweb::routers
