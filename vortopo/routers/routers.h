// vortopo's HTTP routes: GET /api/v1/links, OPTIONS on any path, 404 for the rest; the
// cross-origin headers on every answer.
#pragma once

namespace httplib {
class Server;
}
namespace controller {
class Topology;
}

namespace routers {

void Setup(httplib::Server& srv, controller::Topology& topo);

}  // namespace routers
