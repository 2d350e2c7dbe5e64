// What every handler of the web API shares: the request context and the ways to answer
// (JSON object, error object, no content) and to read a JSON body.
//
//   void Thing(Ctx& c) {
//     Form f;
//     if (auto e = BindJSON(c, f)) { ZLOG_ERROR("bind json: {}\n", e); return c.Fail(400, NewErrParamsInvalid()); }
//     c.JSON(200, zu::ojson{{"ok", true}});
//   }
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "controller/errors.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace vorweb::controller {

struct Ctx {
  const httplib::Request& req;
  httplib::Response& res;
  // The token's user name, set by the token check.
  std::string username;

  const std::string& Method() const { return req.method; }
  // A query parameter, empty when absent.
  std::string Query(const char* key) const { return req.has_param(key) ? req.get_param_value(key) : std::string(); }
  std::string Header(const char* key) const { return req.get_header_value(key); }

  // A JSON answer in Go's compact form.
  void JSON(int status, const zu::ojson& body);
  void JSON(int status, const nlohmann::json& body);
  // The error object as the answer.
  void Fail(int status, const Err& e);
  // An answer without a body (204 for accepted changes).
  void NoContent(int status = 204);
};

// Parses the request body as a JSON document (an empty body is an error).
zu::Error ParseBody(const Ctx& c, zu::ojson& out);

// Decodes the body into a record with its from_json (Go's rules: missing keys keep their
// value, wrong types fail).
template <typename T>
zu::Error BindJSON(const Ctx& c, T& out) {
  zu::ojson j;
  if (auto e = ParseBody(c, j)) return e;
  if (!j.is_object()) return zu::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into object", zu::ErrKind::Invalid);
  return zu::JsonDecode(j, out);
}

}  // namespace vorweb::controller
