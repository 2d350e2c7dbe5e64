// The web API's error answer {"code", "msg"} and its numbered constructors.  An Err is
// also an ordinary error value (`Error()` gives the message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/json.h"

namespace vorweb::controller {

using Code = uint32_t;

// A plain value without the HTTP status, which callers pass beside it, as in c.Fail(400, ...).
struct Err {
  Code code = 0;
  std::string msg;
  // Refers to msg, so the result must not outlive this object.
  const std::string& Error() const { return msg; }
  // {"code":N,"msg":"..."} in Go's compact form.
  std::string Json() const;
  // Code and text both count: two 1001 errors naming different fields are unequal.
  bool operator==(const Err&) const = default;
};

// The names are field names or rejected values, listed in the message with commas.
Err NewErrParamsInvalid(const std::vector<std::string>& names = {});  // 1001
Err NewErrParamsRepeat(const std::vector<std::string>& names = {});   // 1002
Err NewErrParamsUnKnown(const std::vector<std::string>& names = {});  // 1003
Err NewErrReqFrequency();                                             // 1010
Err NewErrNoRoute();                                                  // 1011
Err NewErrMethodUnknown(std::string_view method);                     // 1020
Err NewErrUserInexist(std::string_view user);                         // 1030
Err NewErrPasswordIncorrect();                                        // 1031
Err NewErrPasswordInvalid();                                          // 1032
// The text is returned to the client, so it must hold nothing secret; the token handlers pass an
// empty one.
Err NewErrTokenInvalid(std::string_view text);                        // 1033
Err NewErrTokenRefreshFailed();                                       // 1034
// The area is the config's name: "network" gives "load network config failed".
Err NewErrConfigLoadFailed(std::string_view area);                    // 1050
Err NewErrConfigSaveFailed(std::string_view area);                    // 1051
Err NewErrConfigInvalid(std::string_view area);                       // 1052
Err NewErrCustom(std::string text);                                   // 1099

}  // namespace vorweb::controller
