/*
 * Answers a request or passes it on before a route handler sees it: false lets it continue, true
 * means the response is already filled in. Engine::Serve tries Cors, Frequency and Static in that
 * order, and JWTAuth just for routes that ask for it. Static treats its failures as a pass, so the
 * request for an absent file ends up at the route table, while JWTAuth answers its failures
 * itself.
 */
#include "middlewares/middlewares.h"

#include <cstdio>
#include <filesystem>

#include "controller/auth.h"
#include "zucore/files.h"
#include "zujwt/zujwt.h"

namespace vorweb::middlewares {

namespace fs = std::filesystem;
using controller::Ctx;

const std::vector<std::pair<std::string, std::string>>& CorsHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, x-token"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PATCH, PUT"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  return h;
}

bool Cors(Ctx& c) {
  if (c.Method() != "OPTIONS") return false;
  c.NoContent(204);
  return true;
}

std::string RequestURL(const httplib::Request& req) {
  // The raw target keeps the query as sent; httplib's target holds path and query.
  const std::string& t = req.target;
  if (!t.empty()) return t;
  return req.path;
}

bool Frequency(Ctx& c, Blocker& b) {
  // Accept records the request here, before route and token are looked at, so a PUT later refused
  // for its token still blocks its repeat within the interval.
  if (b.Accept(c.Method(), RequestURL(c.req))) return false;
  c.Fail(400, controller::NewErrReqFrequency());
  return true;
}

namespace {

const char* contentType(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".map", "application/json"},
  };
  // The match is case-sensitive and uses the last suffix: .HTML and .tar.gz files go out as
  // application/octet-stream.
  std::string ext = p.extension().string();
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// True when `p` is `root` or lies below it (both canonical).
bool within(const fs::path& root, const fs::path& p) {
  // Compares whole path components, so /srv/www2 is not within /srv/www although the text begins
  // the same.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

bool Static(Ctx& c, const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  // Joining root with an absolute path would discard root, so the leading slashes go first; a
  // request for / leaves rel empty and ends at root's index.html.
  std::string rel = c.req.path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  for (const auto& part : fs::path(rel))
    if (part == "..") return false;
  fs::path target = fs::canonical(root / rel, ec);
  if (ec || !within(root, target)) return false;
  if (fs::is_directory(target, ec)) {
    target = fs::canonical(target / "index.html", ec);
    // index.html may itself be a link, so the resolved target is checked again.
    if (ec || !within(root, target)) return false;
  }
  if (!fs::is_regular_file(target, ec)) return false;
  std::string body;
  if (zu::ReadFile(target.string(), body, 64u << 20)) return false;
  c.res.status = 200;
  c.res.set_content(std::move(body), contentType(target));
  return true;
}

bool JWTAuth(Ctx& c) {
  std::string header = c.Header("Authorization");
  if (header.empty()) {
    std::puts("No auth token in Request Header");
    c.Fail(400, controller::NewErrTokenInvalid(""));
    return true;
  }
  // The header and the token are secrets: they are neither logged nor echoed.
  std::string token;
  if (!controller::SplitBearer(header, token)) {
    std::puts("Wrong Format auth token in Request Header");
    c.Fail(400, controller::NewErrTokenInvalid(""));
    return true;
  }
  auto p = zujwt::ParseToken(token);
  if (p.err) {
    std::puts("Token authorize failed");
    c.Fail(400, controller::NewErrTokenInvalid(""));
    return true;
  }
  // The name comes from the parsed claims, so it is set just after the token has been accepted.
  c.username = p.claims.Username;
  return false;
}

}  // namespace vorweb::middlewares
