/*
 * Routes HTTP requests to handlers and runs the server around that table. Handle fills the table
 * first; afterwards the server holds the engine as const, and its pool threads call Engine::Serve
 * concurrently, which just looks routes up. A Server is used in the order constructor, Bind,
 * Serve, with Shutdown called from another thread to end the blocking Serve.
 */
#include "routers/engine.h"

#include <cerrno>
#include <cstring>

#include "middlewares/middlewares.h"
#include "zulog/zulog.h"

namespace vorweb::routers {

using controller::Ctx;

Engine::Engine(std::shared_ptr<middlewares::Blocker> blocker, std::string static_dir)
    : blocker_(std::move(blocker)), static_dir_(std::move(static_dir)) {}

void Engine::Handle(const std::vector<std::string>& methods, const std::string& path, TokenRule token, Handler h,
                    bool gate) {
  // A closed gate leaves no entry, so the request ends in the same 404 as an unknown path.
  if (!gate) return;
  // Keys look like "GET /api/v1/network/lan"; registering the same method and path again replaces
  // the earlier route.
  for (const auto& m : methods) routes_[m + " " + kApiPrefix + path] = Route{token, h};
}

bool Engine::HasRoute(const std::string& method, const std::string& path) const {
  return routes_.count(method + " " + path) != 0;
}

void Engine::Serve(const httplib::Request& req, httplib::Response& res) const {
  Ctx c{req, res, {}};
  if (middlewares::Cors(c)) return;
  if (blocker_ && middlewares::Frequency(c, *blocker_)) return;
  // Static files come before the table, so a file at a route's path is answered instead of the
  // route.
  if (middlewares::Static(c, static_dir_)) return;
  // HEAD is served as GET (without the body, by the server).
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  // Exact match: a trailing slash makes another key and gives 404.
  auto it = routes_.find(method + " " + req.path);
  if (it == routes_.end()) return c.Fail(404, controller::NewErrNoRoute());
  if (it->second.token == Token && middlewares::JWTAuth(c)) return;
  it->second.h(c);
}

Server::Server(std::shared_ptr<const Engine> engine, ServerOptions o) : engine_(std::move(engine)), opt_(std::move(o)) {
  const size_t threads = opt_.threads ? opt_.threads : 1;
  svr_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr_.set_tcp_nodelay(true);
  svr_.set_keep_alive_timeout(opt_.keep_alive_s);
  svr_.set_keep_alive_max_count(opt_.keep_alive_max);
  svr_.set_payload_max_length(opt_.body_limit);
  httplib::Headers cors;
  for (const auto& [k, v] : middlewares::CorsHeaders()) cors.emplace(k, v);
  svr_.set_default_headers(cors);
  // The copied shared_ptr keeps the engine alive as long as the handlers registered below.
  auto serve = [e = engine_](const httplib::Request& req, httplib::Response& res) { e->Serve(req, res); };
  svr_.Get(".*", serve);
  svr_.Post(".*", serve);
  svr_.Put(".*", serve);
  svr_.Patch(".*", serve);
  svr_.Delete(".*", serve);
  svr_.Options(".*", serve);
  // Requests the server itself refuses (an unknown method, ...) get the error object.
  svr_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // httplib also calls this for error statuses set by handlers; a body already written must
    // survive.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404 || res.status == 400 || res.status == 405) {
      res.status = 404;
      res.set_content(controller::NewErrNoRoute().Json(), "application/json; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  // A handler that throws gets the error object, never the exception's text.
  svr_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    ZLOG_ERROR("handler of {} {} failed", req.method, req.path);
    res.status = 500;
    res.set_content(controller::NewErrCustom("internal error").Json(), "application/json; charset=utf-8");
  });
  // The path only: tokens travel in the query.
  svr_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    ZLOG_DEBUG("{} {} {}", req.method, req.path, res.status);
  });
}

Server::~Server() { Shutdown(); }

zu::Error Server::Bind() {
  const std::string host = opt_.host.empty() ? "0.0.0.0" : opt_.host;
  // Cleared so that an old errno is not reported; if it is still 0 after a failure, the text says
  // "address unusable".
  errno = 0;
  if (opt_.port == 0) {
    // Any free port (tests).
    port_ = svr_.bind_to_any_port(host);
    if (port_ > 0) return {};
  } else if (svr_.bind_to_port(host, opt_.port)) {
    port_ = opt_.port;
    return {};
  }
  int err = errno;
  return zu::Errorf("listen tcp {}:{}: bind: {}", opt_.host, opt_.port,
                    err ? zu::ErrnoText(err) : std::string("address unusable"));
}

bool Server::Serve() { return svr_.listen_after_bind(); }

void Server::Shutdown() {
  // The exchange lets the first caller alone stop the server, so the destructor after an explicit
  // Shutdown does nothing more.
  if (stopping_.exchange(true)) return;
  svr_.stop();
}

}  // namespace vorweb::routers
