// Helpers shared by the vorprov tests.
#pragma once

#include <string>
#include <string_view>

namespace vorprov_test {

// Standard base64 of `s` (what a provisioning record carries as file content).
std::string Base64(std::string_view s);

}  // namespace vorprov_test
