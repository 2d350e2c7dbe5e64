/*
 * Judges texts byte by byte, so lengths count bytes and UTF-8 letters pass.
 */
#include "controller/textcheck.h"

#include <algorithm>
#include <cctype>

#include "zucfgvorifcfg/network/network.h"

namespace vorweb::controller {

bool isSafeText(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f || ch == '"';
  });
}

bool isValidPassphrase(std::string_view v) {
  // Exactly 64 bytes can only be a raw key, since phrases end at 63.
  if (v.size() == 64) return vor::ifcfg::network::IsWpaPskHex(v);
  return v.size() >= 8 && v.size() <= 63 && isSafeText(v);
}

}  // namespace vorweb::controller
