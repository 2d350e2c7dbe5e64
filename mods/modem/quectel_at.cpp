// The Quectel AT dialogues: SIM slot, firmware revision, SIM hot-plug, mode preference,
// serving cell and per-antenna RSRP.
#include <algorithm>
#include <charconv>
#include <limits>

#include "modem/quectel.h"
#include "zucore/gofmt.h"

namespace modem {

namespace {

// Carries out the AT dialogues that set up a Quectel module and read its signal. Settings go out
// through okExchange, which only wants an OK, while readings are cut up by Split, Clean and
// ParseNum and then stored in the record. checkSignal has to come before checkAllSignal, because
// the antenna order chosen there depends on the band parseQENG stored. Published fields are
// written under mu in short blocks, after the exchange with the module is over, so snapshot
// readers do not wait for the module.
std::vector<std::string> Split(const std::string& s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + sep.size();
  }
}

// A field as the answer gives it: up to its line end (the last field of a line carried
// the rest of the answer), without its double quotes.
std::string Clean(std::string f) {
  // The explicit length 3 makes the NUL one of the characters searched for; without it the view
  // would end before the NUL, and the zero fill of the read buffer would stay in the field.
  size_t e = f.find_first_of(std::string_view("\r\n\0", 3));
  if (e != std::string::npos) f.resize(e);
  while (!f.empty() && f.front() == '"') f.erase(f.begin());
  while (!f.empty() && f.back() == '"') f.pop_back();
  return f;
}

// Reads a decimal that fits T ("strconv.ParseInt: parsing "258": value out of range").
template <typename T>
zu::Error ParseNum(const std::string& text, T& out) {
  // Parsing into 64 bits first lets a number too large for T be told from bad text: for int16_t,
  // 40000 is out of range while "12a" or "-" is invalid syntax. On either error out keeps its
  // value.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && p == text.data() + text.size() &&
       (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())))
    return zu::Error::New("strconv.ParseInt: parsing " + zu::Quote(text) + ": value out of range");
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return zu::Error::New("strconv.ParseInt: parsing " + zu::Quote(text) + ": invalid syntax");
  out = static_cast<T>(v);
  return {};
}
}  // namespace

zu::Error M_qws::uSIMslot() {
  // EM06 numbers its slots from 0 and the other models from 1, so Slot 2 is sent as 1 or as 2. Any
  // Slot other than 2 selects the first.
  std::string cmd = Model == "EM06" ? (Slot == 2 ? "at+qdsim=1\r\n" : "at+qdsim=0\r\n")
                                    : (Slot == 2 ? "at+quimslot=2\r\n" : "at+quimslot=1\r\n");
  return okExchange(cmd, 512, false, "ok");
}

zu::Error M_qws::checkVersion() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+gmr\r\n", buf, n)) return e;
  size_t len = 0;
  // A length still 0 after this chain marks a model not listed, which fails the step below and
  // leaves revision unchanged.
  if (Model == "RM500U-CN") len = 20;
  else if (Model == "RM500Q-GL" || Model == "RM520N-GL" || Model == "RM520N-CN") len = 19;
  else if (Model == "EM06" || Model == "EP06") len = 16;  // EP06 revisions have EM06's form
  // The revision is the answer's first line, at most the model's length: a fixed-length
  // cut took the line end and "OK" of a shorter answer along.
  std::string line = buf.substr(2);
  size_t e = line.find_first_of(std::string_view("\r\n\0", 3));
  if (e != std::string::npos) line.resize(e);
  // The length is only an upper limit: on an EM06 a line of 20 characters is cut to 16, and one of
  // 12 stays whole.
  if (line.size() > len) line.resize(len);
  if (len == 0) {
    MLOG(zulog::Info, "Unknown Revision:{}", line);
    return zu::Error::New("Unknown Revision:" + line);
  }
  {
    std::lock_guard<std::mutex> g(mu);
    revision = line;
  }
  MLOG(zulog::Info, "{} ok", line);
  return {};
}

zu::Error M_qws::hotplugDetect() {
  // Nothing is sent for this model and SimHotplug has no effect, yet success is returned, since an
  // error would make step go back to the start.
  if (Model == "RM500U-CN") {
    MLOG(zulog::Warning, "ok (TODO)");
    return {};
  }
  std::string cmd = SimHotplug ? "at+qsimdet=1,0\r\n" : "at+qsimdet=0,0\r\n";
  return okExchange(cmd, 128, true, zu::Quote(cmd) + " ok");
}

zu::Error M_qws::modePref() {
  if (Model == "EP06" || Model == "EM06") {
    MLOG(zulog::Warning, "unsupported modPref for {}", Model);
    return {};
  }
  // The configured text only selects one of four fixed words and never enters the command itself.
  // Mixed case such as "Lte" matches nothing and gives AUTO.
  std::string x = "AUTO";
  if (ModePref == "WCDMA" || ModePref == "wcdma") x = "WCDMA";
  else if (ModePref == "LTE" || ModePref == "lte") x = "LTE";
  else if (ModePref == "NR5G" || ModePref == "nr5g") x = "NR5G";
  std::string cmd = "at+qnwprefcfg=\"mode_pref\"," + x + "\r\n";
  return okExchange(cmd, 128, true, zu::Quote(cmd) + " ok");
}

zu::Error M_qws::parseQENG(const std::string& piece) {
  std::string r;
  int32_t b = 0, p = -140;
  auto commit = [&] {
    std::lock_guard<std::mutex> g(mu);
    rat = r;
    band = b;
    rsrp = p;
  };
  // Publishes the empty readings (no rat, band 0, rsrp -140) before parsing, so a short or refused
  // piece cannot leave the previous cell's values on show.
  commit();
  std::vector<std::string> f = Split(piece, ",");
  for (auto& x : f) x = Clean(x);
  if (f.size() <= 2) return {};  // the connection-state line ("SEARCH" and the like)
  const std::string& kind = f[0];
  auto num = [&](size_t i, auto& out) -> zu::Error {
    if (auto e = ParseNum(f[i], out)) {
      MLOG(zulog::Error, "{} {}", zu::Quote(f[i]), e);
      return e;
    }
    return {};
  };
  // The non-standalone 5G line has nine fields; it is told by its name, not its length.
  if (kind == "NR5G-NSA") {
    // Field 4 is the RSRP and field 8 the band: "NR5G-NSA",a,b,c,-95,d,e,f,78 gives rsrp -95 and
    // band 78. Both must parse before commit, so a bad one leaves the cleared readings.
    if (f.size() < 9) return zu::Error::New("wrong length for qeng");
    int16_t p16 = 0;
    if (auto e = num(8, b)) return e;
    if (auto e = num(4, p16)) return e;
    p = p16;
    r = "NR5G-NSA";
    commit();
    return {};
  }
  if (f.size() <= 10) return zu::Error::New("wrong length for qeng");
  MLOG(zulog::Debug, "{}", zu::Quote(piece));
  if (kind == "servingcell") {
    const std::string& tech = f[2];
    size_t bi, pi;
    if (tech == "NR5G-SA") bi = 10, pi = 12;
    else if (tech == "LTE") bi = 9, pi = 13;
    else return zu::Error::New("unknown " + tech);
    // The earlier check guarantees only 11 fields, but NR5G-SA reads up to index 12 and LTE up to
    // index 13, so they need 13 and 14.
    if (f.size() <= pi) return zu::Error::New("wrong length for qeng");
    int16_t p16 = 0;
    if (auto e = num(bi, b)) return e;
    if (auto e = num(pi, p16)) return e;
    p = p16;
    r = tech;
    commit();
    return {};
  }
  // An LTE line of its own is only logged; rat, band and rsrp stay cleared unless a later piece
  // fills them.
  if (kind == "LTE") {
    if (f.size() < 12) return zu::Error::New("wrong length for qeng");
    MLOG(zulog::Debug, "rat:{},EARFCN:{},rsrp:{}", "LTE", f[6], f[11]);
    return {};
  }
  return zu::Error::New("wrong for " + kind);
}

zu::Error M_qws::checkSignal() {
  std::string buf(256, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+qeng=\"servingcell\"\r\n", buf, n)) return e;
  if (!Holds(buf, "QENG")) {
    MLOG(zulog::Warning, "QENG not found");
    return zu::Error::New("QENG not found");
  }
  std::string s = buf;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // Blanks must go before the split, so that each piece starts directly with its first field and
  // numbers parse.
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  // The text before the first separator is normally empty and skipped. Each parseQENG call clears
  // the readings first, so the last piece decides what stays published.
  for (const auto& piece : Split(s, "\r\n+QENG:")) {
    if (piece.empty()) continue;
    if (auto e = parseQENG(piece)) return e;
  }
  MLOG(zulog::Debug, "rat:{},band:{},rsrp:{}", rat, band, rsrp);
  return {};
}

zu::Error M_qws::checkAllSignal() {
  if (Model.rfind("EP06", 0) == 0 || Model.rfind("EM06", 0) == 0) return {};
  std::string buf(128, '\0');
  int n = 0;
  if (Model.rfind("RM500U", 0) == 0) {
    if (auto e = atWriteRead("at+qantrssi?\r\n", buf, n)) return e;
    MLOG(zulog::Warning, "TODO [{}]", zu::Quote(ReadOf(buf, n)));
    return {};
  }
  if (Model.rfind("RM500Q", 0) != 0 && Model.rfind("RM520N", 0) != 0) return {};
  if (auto e = atWriteRead("at+qrsrp\r\n", buf, n)) return e;
  if (!Holds(buf, "QRSRP")) {
    MLOG(zulog::Warning, "QRSRP not found");
    return {};
  }
  std::string s = buf;
  // The prefix is 10 characters including its blank, so it has to be removed before the blanks
  // are; left in place, it would make the first number fail to parse.
  if (s.compare(0, 10, "\r\n+QRSRP: ") == 0) s.erase(0, 10);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  std::vector<std::string> f = Split(s, ",");
  if (f.size() < 5) {
    MLOG(zulog::Warning, "len(fields)<4");
    return zu::Error::New("len(fields)<4");
  }
  int16_t v[4];
  for (int i = 0; i < 4; ++i) {
    if (auto e = ParseNum(f[static_cast<size_t>(i)], v[i])) {
      MLOG(zulog::Error, "{} {}", zu::Quote(f[static_cast<size_t>(i)]), e);
      return e;
    }
  }
  // Cutting at the line end drops the closing OK and any further lines, so only the first line's
  // mode counts.
  std::string sysmode = f[4].substr(0, f[4].find("\r\n"));
  MLOG(zulog::Debug, "prx:{},drx:{},rx2:{},rx3:{},rat:{}", v[0], v[1], v[2], v[3], sysmode);
  if (Model != "RM500Q-GL" && Model != "RM520N-GL" && Model != "RM520N-CN") return {};
  enum { PRX, DRX, RX2, RX3 };
  std::vector<int32_t> out;
  {
    std::lock_guard<std::mutex> g(mu);
    // Once four numbers have parsed, the old list is dropped; a mode without 5G or a band without
    // a known order then leaves it empty.
    rsrps.clear();
  }
  if (sysmode.find("5G") == std::string::npos) return {};
  const int* order = nullptr;
  static const int q41[] = {RX2, PRX, DRX, RX3}, q77[] = {RX2, DRX, RX3, PRX};
  static const int g41[] = {PRX, RX2, RX3, DRX}, g77[] = {DRX, RX2, PRX, RX3};
  static const int c41[] = {DRX, RX3, PRX, RX2};
  // band is the value from the last checkSignal. The GL models treat 77 to 79 alike, while
  // RM520N-CN uses one order for 41, 77 and 78 and has none for 79.
  if (Model == "RM500Q-GL") order = band == 41 ? q41 : (band >= 77 && band <= 79 ? q77 : nullptr);
  else if (Model == "RM520N-GL") order = band == 41 ? g41 : (band >= 77 && band <= 79 ? g77 : nullptr);
  else order = (band == 41 || band == 77 || band == 78) ? c41 : nullptr;
  if (!order) {
    MLOG(zulog::Warning, "Unknown band{}", band);
    return {};
  }
  // order[i] is the index in v of the reading that goes to place i. On RM520N-GL with band 78,
  // readings -90, -95, -100, -105 are published as -95, -100, -90, -105.
  for (int i = 0; i < 4; ++i) out.push_back(v[order[i]]);
  {
    std::lock_guard<std::mutex> g(mu);
    rsrps = out;
  }
  MLOG(zulog::Debug, "{}[{}]", sysmode, fmt::join(out, " "));
  return {};
}

}  // namespace modem
