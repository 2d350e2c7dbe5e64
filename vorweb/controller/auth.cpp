/*
 * Handles login, token refresh and the two ways to set the web user's password. Handlers first
 * check the request body or header, then load the identity record, and answer with tokens or an
 * empty success. The small helpers send the failure answer themselves, so a caller must return at
 * once when one gives false. Unload is deferred before the load, which releases the record on each
 * way out, a failed load included. Token refresh works on the two tokens, and its handler loads no
 * record.
 */
#include "controller/auth.h"

#include "controller/startup.h"
#include "models/forms.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zujwt/zujwt.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {

constexpr char kArea[] = "vor";

// Each helper answers the request itself and gives false when it failed.
bool bindLoginForm(Ctx& c, models::LoginForm& f) {
  // The form's rules are tested once decoding has worked. Both failures give the client the same
  // answer; the cause is in the log.
  zu::Error e = BindJSON(c, f);
  if (!e) e = models::Validate(f);
  if (!e) return true;
  ZLOG_ERROR("bind json: {}\n", e);
  c.Fail(400, NewErrParamsInvalid());
  return false;
}

bool loadVor(Ctx& c, zucfgvor::Vor& vor) {
  auto e = vor.Load();
  if (!e) return true;
  ZLOG_ERROR("load vor config: {}\n", e);
  c.Fail(500, NewErrConfigLoadFailed(kArea));
  return false;
}

bool setPasswordAndSave(Ctx& c, zucfgvor::Vor& vor, std::string_view plain) {
  // Needs a record that the caller has loaded: the password is changed in it first and then saved
  // with it.
  vor.GetUser().SetPassword(plain);
  auto e = vor.Save();
  if (!e) return true;
  ZLOG_ERROR("save vor config: {}\n", e);
  c.Fail(500, NewErrConfigSaveFailed(kArea));
  return false;
}

struct bodyReset {
  std::string Model;
  std::string DevId;
};
void from_json(const zu::ojson& j, bodyReset& b) {
  zu::JsonField(j, "model", b.Model);
  zu::JsonField(j, "devId", b.DevId);
}

}  // namespace

bool SplitBearer(const std::string& header, std::string& token) {
  // For "Bearer abc" the blank is at 6 and the token is "abc"; "bearer abc" and a lone "Bearer"
  // fail, while "Bearer " succeeds with an empty token.
  auto sp = header.find(' ');
  if (sp == std::string::npos || header.compare(0, sp, "Bearer") != 0) return false;
  token = header.substr(sp + 1);
  return true;
}

void LoginHandler(Ctx& c) {
  models::LoginForm f;
  if (!bindLoginForm(c, f)) return;
  // The record is released before the checks and the signing, so that logins do not
  // queue on the identity lock for them.
  zucfgvor::User user;
  {
    zucfgvor::Vor vor = zucfgvor::New();
    auto done = zu::Defer([&] { vor.Unload(); });
    if (!loadVor(c, vor)) return;
    // A copy, since the record is unloaded at the end of this block.
    user = vor.GetUser();
  }
  if (!user.EqualUsername(f.Username)) {
    ZLOG_ERROR("login error,User '{}' not exist\n", f.Username);
    return c.Fail(400, NewErrUserInexist(f.Username));
  }
  if (!user.EqualPassword(f.Password)) {
    ZLOG_ERROR("login error,Password incorrect");
    return c.Fail(400, NewErrPasswordIncorrect());
  }
  auto t = zujwt::GenToken(f.Username);
  if (t.err) {
    ZLOG_ERROR("login error,{}", t.err);
    return c.Fail(500, NewErrCustom("generate token failed"));
  }
  zu::ojson out = zu::ojson::object();
  out["access_token"] = t.access;
  out["refresh_token"] = t.refresh;
  out["username"] = f.Username;
  c.JSON(200, out);
}

void RefreshTokenHandler(Ctx& c) {
  // The refresh token comes in the query and the access token in the header; both go into the
  // request for a new pair.
  std::string refresh = c.Query("refresh_token");
  std::string header = c.Header("Authorization");
  if (header.empty()) {
    ZLOG_ERROR("empty token\n");
    return c.Fail(400, NewErrTokenInvalid(""));
  }
  std::string access;
  if (!SplitBearer(header, access)) {
    // The header carries the token: neither logged nor echoed.
    ZLOG_ERROR("invalid token {}\n", "(Authorization header not \"Bearer <token>\")");
    return c.Fail(400, NewErrTokenInvalid(""));
  }
  auto t = zujwt::RefreshToken(access, refresh);
  if (t.err) {
    ZLOG_ERROR("refresh token: {}\n", t.err);
    return c.Fail(400, NewErrTokenRefreshFailed());
  }
  zu::ojson out = zu::ojson::object();
  out["access_token"] = t.access;
  out["refresh_token"] = t.refresh;
  c.JSON(200, out);
}

void ChangePasswordHandler(Ctx& c) {
  models::LoginForm f;
  if (!bindLoginForm(c, f)) return;
  zucfgvor::Vor vor = zucfgvor::New();
  // Runs when the handler returns, so load, change and save work on one record.
  auto done = zu::Defer([&] { vor.Unload(); });
  if (!loadVor(c, vor)) return;
  if (!setPasswordAndSave(c, vor, f.Password)) return;
  c.NoContent();
}

void ResetPasswordHandler(Ctx& c) {
  if (c.Method() != "PUT") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  bodyReset b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  const Startup& s = StartupValues();
  // Empty values are refused first, or an empty start-up value would match an empty field. Letter
  // case does not matter: "00ab" equals "00AB".
  bool ok = !b.Model.empty() && !b.DevId.empty() && zu::dec::EqualFold(b.DevId, s.displayedDevId) &&
            zu::dec::EqualFold(b.Model, s.displayedModel);
  if (!ok) {
    ZLOG_ERROR("reset password failed: invalid '{}' and '{}'", b.DevId, b.Model);
    return c.Fail(400, NewErrParamsInvalid({b.DevId, b.Model}));
  }
  zucfgvor::Vor vor = zucfgvor::New();
  auto done = zu::Defer([&] { vor.Unload(); });
  if (!loadVor(c, vor)) return;
  if (!setPasswordAndSave(c, vor, zucfgvor::DefaultPassword())) return;
  ZLOG_INFO("initialize password success");
  c.NoContent();
}

}  // namespace vorweb::controller
