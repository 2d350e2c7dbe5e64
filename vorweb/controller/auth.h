// Access for the device's single web user: login, token refresh, password change and the
// reset to the default password.
#pragma once

#include "controller/respond.h"

namespace vorweb::controller {

void LoginHandler(Ctx& c);           // POST /api/v1/auth/login
void RefreshTokenHandler(Ctx& c);    // GET  /api/v1/auth/refresh_token
void ChangePasswordHandler(Ctx& c);  // POST /api/v1/password (token)
void ResetPasswordHandler(Ctx& c);   // PUT  /api/v1/reset_password

// Splits "Bearer <token>" at the first blank; false unless the scheme word is exactly
// "Bearer" and a second part follows.
bool SplitBearer(const std::string& header, std::string& token);

}  // namespace vorweb::controller
