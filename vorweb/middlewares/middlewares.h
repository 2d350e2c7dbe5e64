// The global middlewares of the HTTP front and the token check.  Each returns true when it
// answered the request (the request goes no further).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller/respond.h"
#include "middlewares/blocker.h"

namespace vorweb::middlewares {

// The five CORS headers, set on every answer.
const std::vector<std::pair<std::string, std::string>>& CorsHeaders();

// OPTIONS: 204 without a body.
bool Cors(controller::Ctx& c);
// Refused by the limiter: 400, error 1010.  The URL is the path plus "?" and the query.
bool Frequency(controller::Ctx& c, Blocker& b);
// The browser interface's files below `dir` (empty: none).  Never serves anything outside
// `dir` (".." segments, symbolic links leading out) and never lists a directory.
bool Static(controller::Ctx& c, const std::string& dir);
// The token check: "Authorization: Bearer <token>"; on success the user name goes into
// the context.  Refusals answer 400, error 1033.
bool JWTAuth(controller::Ctx& c);

// The request URL as the limiter sees it: path, then "?" and the query when there is one.
std::string RequestURL(const httplib::Request& req);

}  // namespace vorweb::middlewares
