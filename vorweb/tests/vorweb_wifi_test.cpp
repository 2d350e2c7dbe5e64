// The station scan parser and the checks of texts bound for Wi-Fi files.
#include <gtest/gtest.h>

#include "controller/textcheck.h"
#include "controller/wifi.h"

namespace vorweb::controller {
namespace {

TEST(VorwebWifi, ScanNamesAndEscapes) {
  struct Case {
    std::string in, out;
  };
  // Two hex digits after \x become one byte, so "a\x41b" gives "aAb". An escape cut short by the
  // end of the text stays as written, and non-hex digits give a zero byte, which is why that
  // expected string needs an explicit length.
  for (const Case& c : {Case{"plain", "plain"}, Case{"\\xe5\\x85\\xac", "\xe5\x85\xac"}, Case{"end\\x", "end\\x"},
                        Case{"end\\x4", "end\\x4"}, Case{"a\\x41b", "aAb"}, Case{"z\\xzz", std::string("z\0", 2)}})
    EXPECT_EQ(convertToUtf8(c.in), c.out) << c.in;
  // The header line is skipped, row b has no name column and is dropped, and the second "one" is
  // merged with the first.
  EXPECT_EQ(parseScanResults("bssid / frequency / signal level / flags / ssid\n"
                             "a\t1\t2\t[x]\tone\n"
                             "b\t1\t2\t[x]\n"
                             "c\t1\t2\t[x]\tone\n"
                             "d\t1\t2\t[x]\tname\\x\n"),
            (std::vector<std::string>{"one", "name\\x"}));
  EXPECT_EQ(parseScanResults(""), std::vector<std::string>{});
}

TEST(VorwebWifi, PassPhrasesAndTexts) {
  struct Case {
    std::string v;
    bool ok;
  };
  // The length must be 8 to 63, and exactly 64 is accepted only as hex digits, so 64 times 'x'
  // fails and 64 times 'A' passes. Quotes and control characters fail at any length, non-ASCII
  // letters pass.
  for (const Case& c : {Case{"1234567", false}, Case{"12345678", true}, Case{std::string(63, 'x'), true},
                        Case{std::string(64, 'x'), false}, Case{std::string(64, 'A'), true}, Case{std::string(65, 'a'), false},
                        Case{"12345678\"", false}, Case{"1234\n5678", false}, Case{"1234\x7f" "5678", false},
                        Case{"pass phrase ü", true}})
    EXPECT_EQ(isValidPassphrase(c.v), c.ok) << c.v;
  EXPECT_TRUE(isSafeText("home net"));
  EXPECT_FALSE(isSafeText("a\tb"));
  EXPECT_FALSE(isSafeText("a\"b"));
}

}  // namespace
}  // namespace vorweb::controller
