/*
 * Asks the ip tool which route would carry traffic to a destination through one interface and
 * turns its answer into a route record. RouteGetFibmatchToOfiIfname runs the command, strips the
 * newlines around its output and hands the text to ParseRoute, which splits it on whitespace and
 * reads pairs of keyword and value. An error from the command or from the parser ends as an empty
 * list, so a caller cannot tell the two apart.
 */
#include "modem/route.h"

#include <sstream>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"
#include "zulog/zulog.h"

namespace modem {

zu::Error ParseRoute(std::string_view text, zuip::Route& r) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) {
    ZLOG_ERROR("len()==0");
    return zu::Error::New("len()==0");
  }
  r.Dst = w[0];
  r.Flags.clear();
  for (size_t i = 1; i < w.size(); ++i) {
    const std::string& k = w[i];
    // Any other word is stepped over alone, so a bare flag between two pairs does not shift the
    // pairs after it.
    bool keyword = k == "dev" || k == "src" || k == "via" || k == "proto" || k == "scope" || k == "metric" || k == "advmss";
    if (!keyword) continue;
    if (i + 1 >= w.size()) return zu::Error::New(k + " without a value");
    // The increment consumes the value, so a device that happens to be called "src" is not taken
    // for the next keyword.
    const std::string& v = w[++i];
    if (k == "dev") r.Dev = v;
    else if (k == "src") r.Prefsrc = v;
    else if (k == "via") r.Gateway = v;
    else if (k == "proto") r.Protocol = v;
    else if (k == "scope") r.Scope = v;
    else {
      int64_t n = 0;
      try {
        size_t used = 0;
        n = std::stoll(v, &used, 10);
        // stoll stops at the first character it cannot use: "100x" gives 100 with used 3 of 4, and
        // this check rejects it. A bad number drops only its own pair.
        if (used != v.size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        ZLOG_ERROR("strconv.Atoi: parsing {}: invalid syntax", zu::Quote(v));
        continue;
      }
      if (k == "metric") r.Metric_ = n;
      else r.Metrics.push_back(zuip::Metric{n});
    }
  }
  return {};
}

std::vector<zuip::Route> RouteGetFibmatchToOfiIfname(const zu::Context& ctx, const std::string& dst,
                                                     const std::string& ifname) {
  auto c5 = ctx.WithTimeout(std::chrono::seconds(5));
  auto res = zu::Run({"ip", "route", "get", "fibmatch", "to", dst, "oif", ifname},
                     zu::RunOptions{}.Limit(std::chrono::seconds(5)).Within(c5).Combined());
  if (res.err) {
    ZLOG_WARN("{} {} {}", res.command, res.err, zu::Quote(res.out));
    return {};
  }
  ZLOG_DEBUG("{} {}", res.command, zu::Quote(res.out));
  zuip::Route r;
  std::string_view t = res.out;
  while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (ParseRoute(t, r)) return {};
  return {r};
}

}  // namespace modem
