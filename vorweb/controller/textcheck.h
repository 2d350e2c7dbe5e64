// Checks of owner-given texts that end up in hostapd, wpa_supplicant, netplan, xl2tpd and
// modem files, where a quote or a line break would end the value and start a new setting.
#pragma once

#include <string_view>

namespace vorweb::controller {

// No control character (below 0x20, 0x7f) and no '"'.
bool isSafeText(std::string_view v);
// A WPA pass phrase: 8 to 63 safe characters, or 64 hexadecimal digits (a raw key).
bool isValidPassphrase(std::string_view v);

}  // namespace vorweb::controller
