/*
 * Fills in the status and body of the HTTP response for the handlers and parses request bodies;
 * httplib sends the response once the handler returns.
 */
#include "controller/respond.h"

namespace vorweb::controller {

void Ctx::JSON(int status, const zu::ojson& body) {
  res.status = status;
  res.set_content(zu::JsonWrite(body), "application/json; charset=utf-8");
}

void Ctx::JSON(int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(zu::JsonWrite(body), "application/json; charset=utf-8");
}

void Ctx::Fail(int status, const Err& e) {
  res.status = status;
  res.set_content(e.Json(), "application/json; charset=utf-8");
}

// Clears the body so that nothing set earlier goes out.
void Ctx::NoContent(int status) {
  res.status = status;
  res.body.clear();
}

zu::Error ParseBody(const Ctx& c, zu::ojson& out) { return zu::JsonParse(c.req.body, out); }

}  // namespace vorweb::controller
