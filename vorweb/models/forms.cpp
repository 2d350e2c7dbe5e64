/*
 * Fills the login form from JSON and checks it field by field, with an empty error meaning
 * success.
 */
#include "models/forms.h"

#include "zucore/json_decode.h"

namespace vorweb::models {

void from_json(const zu::ojson& j, LoginForm& f) {
  zu::JsonField(j, "username", f.Username);
  zu::JsonField(j, "password", f.Password);
}

zu::Error Validate(const LoginForm& f) {
  // The first failure is returned, so with both fields empty the caller hears of Username alone.
  if (f.Username.empty())
    return zu::Error::New("Key: 'LoginForm.Username' Error:Field validation for 'Username' failed on the 'required' tag",
                          zu::ErrKind::Invalid);
  if (f.Password.empty())
    return zu::Error::New("Key: 'LoginForm.Password' Error:Field validation for 'Password' failed on the 'required' tag",
                          zu::ErrKind::Invalid);
  return {};
}

}  // namespace vorweb::models
