/*
 * Builds the web API's numbered errors and turns one into its JSON answer. Each constructor fixes
 * the code and the wording, and inserts the caller's names or text where the message has room for
 * them; the HTTP status is not part of the value.
 */
#include "controller/errors.h"

#include <fmt/format.h>

namespace vorweb::controller {

namespace {
// An empty list gives an empty string, so the message then ends with the blank after "params".
std::string join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }
}  // namespace

std::string Err::Json() const {
  // An ordered object, so code is written before msg.
  zu::ojson j = zu::ojson::object();
  j["code"] = code;
  j["msg"] = msg;
  return zu::JsonWrite(j);
}

// Names "ssid" and "band" give "invalid params ssid,band".
Err NewErrParamsInvalid(const std::vector<std::string>& names) { return {1001, "invalid params " + join(names)}; }
Err NewErrParamsRepeat(const std::vector<std::string>& names) { return {1002, "repeat params " + join(names)}; }
Err NewErrParamsUnKnown(const std::vector<std::string>& names) { return {1003, "unknown params " + join(names)}; }
Err NewErrReqFrequency() { return {1010, "request too many times in one second"}; }
Err NewErrNoRoute() { return {1011, "no route"}; }
Err NewErrMethodUnknown(std::string_view method) { return {1020, fmt::format("unknown method {}", method)}; }
Err NewErrUserInexist(std::string_view user) { return {1030, fmt::format("inexist user {}", user)}; }
Err NewErrPasswordIncorrect() { return {1031, "password incorrect"}; }
Err NewErrPasswordInvalid() { return {1032, "invalid password"}; }
Err NewErrTokenInvalid(std::string_view text) { return {1033, fmt::format("invalid token {}", text)}; }
Err NewErrTokenRefreshFailed() { return {1034, "refresh token failed"}; }
Err NewErrConfigLoadFailed(std::string_view area) { return {1050, fmt::format("load {} config failed", area)}; }
Err NewErrConfigSaveFailed(std::string_view area) { return {1051, fmt::format("save {} config failed", area)}; }
Err NewErrConfigInvalid(std::string_view area) { return {1052, fmt::format("invalid {} config", area)}; }
Err NewErrCustom(std::string text) { return {1099, std::move(text)}; }

}  // namespace vorweb::controller
