/*
 * Registers the HTTP handlers on a server that the caller then binds and runs. The links handler
 * asks the topology for fresh JSON on each request and keeps only a reference, so the topology
 * must outlive the serving. Whatever no earlier handler takes ends in a JSON error body.
 */
#include "routers/routers.h"

#include <httplib.h>

#include "controller/controller.h"

namespace routers {

void Setup(httplib::Server& srv, controller::Topology& topo) {
  srv.set_default_headers({
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, x-token"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PATCH, PUT"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
      {"Access-Control-Allow-Credentials", "true"},
  });
  srv.Get("/api/v1/links", [&topo](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(topo.Links(), "application/json; charset=utf-8");
  });
  srv.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto no_route = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(controller::ErrJson(1011, "no route"), "application/json; charset=utf-8");
  };
  // cpp-httplib tries handlers in the order of registration, so this pattern must come after the
  // links route, which it would otherwise hide.
  srv.Get(".*", no_route);
  srv.Post(".*", no_route);
  srv.Put(".*", no_route);
  srv.Patch(".*", no_route);
  srv.Delete(".*", no_route);
}

}  // namespace routers
