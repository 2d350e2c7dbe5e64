// Temporary: the shared error value and log macros until they are on main.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

namespace zu {

class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string text) {
    Error e;
    e.text_ = std::move(text);
    e.set_ = true;
    return e;
  }
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

template <typename... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::New(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zu

template <>
struct fmt::formatter<zu::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zu::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};

#define ZLOG_AT_(lvl, ...) \
  std::fprintf(stderr, "%5.5s %s:%d .%s() %s\n", lvl, __FILE__, __LINE__, __func__, fmt::format(__VA_ARGS__).c_str())
#define ZLOG_DEBUG(...) ZLOG_AT_("debug", __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG_AT_(" info", __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG_AT_("warni", __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG_AT_("error", __VA_ARGS__)

namespace zuiptables {
inline zu::Error SetIfacePostRoutingMasquerade(const std::string&, const std::string&) {
  return zu::Error::New("masquerade routine not available");
}
}  // namespace zuiptables
