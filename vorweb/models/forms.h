// Request bodies of the login handlers.
#pragma once

#include <string>

#include "zucore/error.h"
#include "zucore/json.h"

namespace vorweb::models {

// Login and password change: both keys required (present and not empty).
struct LoginForm {
  std::string Username;  // "username"
  std::string Password;  // "password", the plain password
};
void from_json(const zu::ojson& j, LoginForm& f);
// The "required" rule of both fields.
zu::Error Validate(const LoginForm& f);

}  // namespace vorweb::models
