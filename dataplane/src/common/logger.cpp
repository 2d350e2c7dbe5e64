/*
 * Turns a logging configuration into formats and rules, then renders messages through them and
 * appends the lines to files or standard streams. Logger::from_text compiles format strings into
 * lists of pieces once, so vlog walks a list instead of parsing text per message. A caller gets a
 * handle from category(), which records the indexes of the matching rules, and passes it to vlog.
 * Formats and rules are fixed once the logger is built, so vlog reads them without a lock; a
 * rule's descriptor and size do change and are guarded by that rule's mutex.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_atomic.h"

namespace vor {

namespace {

enum class Op { kText, kDate, kDateFmt, kMicro, kMilli, kLevel, kLevelUpper, kPid, kTid, kFile, kFunc, kLine, kMsg, kNewline };

// One step of a compiled format. `text` stays empty for the other operations, whose output comes
// from the message being logged.
struct Piece {
  Op op;
  std::string text;  // literal text, or the strftime format of kDateFmt
};

// Carriage returns count as blanks, so configuration files with CRLF line ends parse the same way.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a double-quoted text at the start of `s` (after blanks); `s` moves past it.
bool take_quoted(std::string_view& s, std::string& out) {
  s = trim(s);
  if (s.empty() || s.front() != '"') return false;
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // A backslash makes the next character literal and drops out itself: \" gives a quote and \n
    // gives the letter n, not a new line.
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    } else {
      out += c;
    }
  }
  // Without a closing quote the call fails, and `out` may hold the part read so far.
  return false;
}

// Literal characters gather in `lit` and are flushed before each conversion, which keeps the
// pieces in text order. "%d.%us" becomes the date, the text "." and the microseconds. On failure
// `out` keeps the pieces compiled up to that point.
bool compile_format(std::string_view f, std::vector<Piece>& out, std::string* err) {
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) out.push_back({Op::kText, lit});
    lit.clear();
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      lit += f[i];
      continue;
    }
    if (++i >= f.size()) {
      *err = "format ends with '%'";
      return false;
    }
    char c = f[i];
    Op op;
    switch (c) {
      // The continue belongs to the for loop and skips the flush, so the sign joins the literal
      // around it: "50%% full" yields the single text "50% full".
      case '%': lit += '%'; continue;
      case 'd':
        if (i + 1 < f.size() && f[i + 1] == '(') {
          size_t close = f.find(')', i + 2);
          if (close == std::string_view::npos) {
            *err = "unclosed %d(";
            return false;
          }
          flush();
          out.push_back({Op::kDateFmt, std::string(f.substr(i + 2, close - i - 2))});
          // Leaves `i` on the closing parenthesis; the loop's increment then steps past it.
          i = close;
          continue;
        }
        op = Op::kDate;
        break;
      case 'u':
        if (i + 1 < f.size() && f[i + 1] == 's') {
          ++i;
          op = Op::kMicro;
          break;
        }
        *err = "unknown conversion %u";
        return false;
      case 'm':
        // "%ms" is tested before "%m", so a format cannot place a literal s directly after the
        // message.
        if (i + 1 < f.size() && f[i + 1] == 's') {
          ++i;
          op = Op::kMilli;
          break;
        }
        op = Op::kMsg;
        break;
      case 'v': op = Op::kLevel; break;
      case 'V': op = Op::kLevelUpper; break;
      case 'p': op = Op::kPid; break;
      case 't': op = Op::kTid; break;
      case 'F': op = Op::kFile; break;
      case 'U': op = Op::kFunc; break;
      case 'L': op = Op::kLine; break;
      case 'n': op = Op::kNewline; break;
      default:
        *err = std::string("unknown conversion %") + c;
        return false;
    }
    flush();
    out.push_back({op, {}});
  }
  flush();
  return true;
}

// "*" means 0, the lowest threshold. Names match in either case, and anything else must be one to
// four decimal digits.
int level_from_text(std::string_view t, bool* ok) {
  *ok = true;
  if (t == "*") return 0;
  static const struct { const char* name; int level; } names[] = {
      {"DEBUG", kZlogLevelDebug}, {"INFO", kZlogLevelInfo}, {"NOTICE", kZlogLevelNotice},
      {"WARN", kZlogLevelWarn},   {"ERROR", kZlogLevelError}, {"FATAL", kZlogLevelFatal}};
  for (const auto& n : names) {
    // `t` is a view without a terminating zero, so the lengths are compared first and strncasecmp
    // stays within it.
    if (t.size() == std::strlen(n.name) && strncasecmp(t.data(), n.name, t.size()) == 0) return n.level;
  }
  // Four digits give at most 9999, so the sum below cannot overflow an int.
  if (t.empty() || t.size() > 4) {
    *ok = false;
    return 0;
  }
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses ", <size>[unit][*<kept>]" after a file path; `s` is what follows the path.
bool parse_rotation(std::string_view s, uint64_t* bytes, unsigned* kept, std::string* err) {
  s = trim(s);
  // Nothing after the path leaves `*bytes` and `*kept` alone; with the zeros from_text starts
  // with, that means no rotation.
  if (s.empty()) return true;
  if (s.front() != ',') {
    *err = "expected ',' after the file path";
    return false;
  }
  s = trim(s.substr(1));
  uint64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before the multiplication: for any `n` that passes, n * 10 + 9 still fits in 64
    // bits.
    if (n > (UINT64_MAX - 9) / 10) {
      *err = "rotation size too large";
      return false;
    }
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (i == 0) {
    *err = "rotation size missing";
    return false;
  }
  std::string_view rest = s.substr(i);
  uint64_t mult = 1;
  if (!rest.empty()) {
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, so "20m" reads like
    // "20M".
    char u = static_cast<char>(rest.front() & ~0x20);
    if (u == 'K' || u == 'M' || u == 'G') {
      mult = u == 'K' ? 1024ull : u == 'M' ? 1024ull * 1024 : 1024ull * 1024 * 1024;
      rest.remove_prefix(1);
      // An optional B after the unit is accepted, so "20MB" equals "20M"; both give 20 * 1048576 =
      // 20971520 bytes.
      if (!rest.empty() && (rest.front() == 'B' || rest.front() == 'b')) rest.remove_prefix(1);
    }
  }
  // Dividing the limit tests for overflow without performing the product that might wrap.
  if (n > UINT64_MAX / mult) {
    *err = "rotation size too large";
    return false;
  }
  *bytes = n * mult;
  rest = trim(rest);
  if (!rest.empty()) {
    if (rest.front() != '*') {
      *err = "unexpected text after the rotation size";
      return false;
    }
    rest = trim(rest.substr(1));
    unsigned k = 0;
    size_t j = 0;
    // The loop stops once `k` reaches 100000, so `k` stays below a million. Digits left over then
    // fail the check for trailing text.
    for (; j < rest.size() && rest[j] >= '0' && rest[j] <= '9' && k < 100000; ++j) k = k * 10 + static_cast<unsigned>(rest[j] - '0');
    if (j == 0 || !trim(rest.substr(j)).empty()) {
      *err = "invalid count of rotated files";
      return false;
    }
    *kept = k;
  }
  return true;
}

// A bounded line under construction. `len` never exceeds `cap`, so `cap - len` cannot wrap, and
// text that does not fit is cut silently. No terminating zero is kept; the line is written by
// length.
struct LineBuf {
  char* p;
  size_t len = 0;
  size_t cap;
  void put(const char* s, size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(p + len, s, n);
    len += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
};

// Per-thread cache of the local date text for the current second.
struct DateCache {
  // -1 differs from a current clock second, so the first message of a thread fills the cache.
  time_t sec = -1;
  char text[32] = {0};
  size_t len = 0;
};

}  // namespace

struct Logger::Format {
  std::string name;
  std::vector<Piece> pieces;
};

// One output line of the configuration. from_text fills in the settings; afterwards `fd` and
// `size` are what changes. The file is opened by the first line written, so building a logger
// creates no file.
struct Logger::Rule {
  std::string category;  // "*" matches every category
  int level = 0;
  // Points into the logger's formats_, which is declared before rules_ and therefore destroyed
  // after it.
  const Format* format = nullptr;
  int std_fd = -1;  // >stdout / >stderr
  std::string path;
  uint64_t rotate_bytes = 0;
  unsigned kept = 0;
  std::mutex mu;  // guards fd and size (rotation); the write itself needs no lock
  int fd = -1;
  uint64_t size = 0;

  ~Rule() {
    if (fd >= 0) ::close(fd);
  }

  // The caller holds `mu`. On failure `fd` is -1, and the next write_line tries again.
  bool open_locked() {
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    // Starting from the real file size makes rotation count what earlier runs already wrote.
    size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  // Moves <path> to <path>.0 (and older ones up by one, keeping `kept` files).
  void rotate_locked() {
    struct stat fst, pst;
    // A different inode or device behind the same path means the open descriptor belongs to a file
    // that has been moved away.
    if (fd >= 0 && ::fstat(fd, &fst) == 0 && ::stat(path.c_str(), &pst) == 0 &&
        (fst.st_ino != pst.st_ino || fst.st_dev != pst.st_dev)) {
      // Another process rotated it already: follow it to the new file.
      open_locked();
      // The new file may itself be full already; in that case the rotation goes on.
      if (size < rotate_bytes) return;
    }
    // A count of 0 is treated as 1. With 3, ".1" moves to ".2", ".0" to ".1" and the live file to
    // ".0"; the former ".2" is overwritten.
    unsigned k = kept == 0 ? 1 : kept;
    // Runs from the oldest file down, so a rename does not overwrite a file that still has to
    // move. With one kept file the loop does nothing.
    for (unsigned i = k - 1; i > 0; --i) {
      std::string from = path + "." + std::to_string(i - 1);
      std::string to = path + "." + std::to_string(i);
      ::rename(from.c_str(), to.c_str());
    }
    ::rename(path.c_str(), (path + ".0").c_str());
    // The old descriptor follows the renamed file, so the path must be opened again to create the
    // new one.
    open_locked();
  }

  void write_line(const char* data, size_t n) {
    // Standard streams are not owned by the rule: no lock, no rotation and no close in the
    // destructor.
    if (std_fd >= 0) {
      (void)!::write(std_fd, data, n);
      return;
    }
    int wfd;
    {
      std::lock_guard<std::mutex> g(mu);
      // A file that cannot be opened costs this line only; the next line tries again.
      if (fd < 0 && !open_locked()) return;
      // With a limit of 100, a file of 80 bytes takes a line of 20, while one of 90 is rotated
      // first. An empty file is not rotated, so a single line above the limit is still written.
      if (rotate_bytes > 0 && size > 0 && size + n > rotate_bytes) rotate_locked();
      if (fd < 0) return;
      // Counts what this process writes; lines from other processes enter the figure when the file
      // is opened again.
      size += n;
      wfd = fd;
      // One write per line while holding the lock keeps rotation from closing the
      // descriptor under a writer.
      (void)!::write(wfd, data, n);
    }
  }
};

// Defined here because destroying the owned Format and Rule objects needs their full types, which
// the header only declares.
Logger::~Logger() = default;

// Works in two passes: lines are parsed and rules parked in `pending`, then format names are
// resolved, so a rule may name a format defined further down. The first error abandons the
// half-built logger and returns null.
std::unique_ptr<Logger> Logger::from_text(std::string_view conf, std::string* err) {
  std::string dummy;
  if (!err) err = &dummy;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Logger> lg(new Logger());
  // Default format, as the category logger of the system has it.
  {
    auto f = std::make_unique<Format>();
    f->name = "default";
    compile_format("%d.%us %V [%p:%F:%L] %m%n", f->pieces, err);
    lg->formats_.push_back(std::move(f));
  }
  enum { kNone, kGlobal, kFormats, kRules } section = kNone;
  struct PendingRule {
    std::unique_ptr<Rule> rule;
    std::string format_name;
    int line_no;
  };
  std::vector<PendingRule> pending;
  int line_no = 0;
  size_t pos = 0;
  while (pos <= conf.size()) {
    size_t nl = conf.find('\n', pos);
    // A last line without a new line ends at the end of the text; `pos` then moves beyond the size
    // and stops the loop.
    if (nl == std::string_view::npos) nl = conf.size();
    std::string_view line = trim(conf.substr(pos, nl - pos));
    pos = nl + 1;
    ++line_no;
    auto fail = [&](const std::string& why) {
      *err = "line " + std::to_string(line_no) + ": " + why;
      return nullptr;
    };
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line == "[global]") section = kGlobal;
      else if (line == "[formats]") section = kFormats;
      else if (line == "[rules]") section = kRules;
      else return fail("unknown section " + std::string(line));
      continue;
    }
    if (section == kGlobal) continue;  // no global setting is needed here
    if (section == kFormats) {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return fail("expected name = \"format\"");
      auto f = std::make_unique<Format>();
      f->name = std::string(trim(line.substr(0, eq)));
      std::string_view rest = line.substr(eq + 1);
      std::string text;
      // take_quoted moves `rest` past the closing quote, so the last test catches text behind the
      // format.
      if (f->name.empty() || !take_quoted(rest, text) || !trim(rest).empty()) return fail("expected name = \"format\"");
      std::string ferr;
      if (!compile_format(text, f->pieces, &ferr)) return fail(ferr);
      lg->formats_.push_back(std::move(f));
      continue;
    }
    if (section != kRules) return fail("text outside a section");
    // <category>.<level> <output>[; <format>]
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) return fail("expected <category>.<level> <output>");
    std::string_view sel = line.substr(0, sp);
    // The last dot separates the level, so a category may contain dots: "a.b.INFO" is category
    // "a.b" with level INFO.
    size_t dot = sel.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fail("expected <category>.<level>");
    auto r = std::make_unique<Rule>();
    r->category = std::string(sel.substr(0, dot));
    bool ok;
    r->level = level_from_text(sel.substr(dot + 1), &ok);
    if (!ok) return fail("invalid level " + std::string(sel.substr(dot + 1)));
    std::string_view rest = trim(line.substr(sp));
    std::string format_name;
    size_t semi = std::string_view::npos;
    bool in_q = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      // A semicolon inside quotes belongs to the path, as in "/tmp/a;b.log"; an escaped quote does
      // not end the quoted part.
      if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) in_q = !in_q;
      if (rest[i] == ';' && !in_q) {
        semi = i;
        break;
      }
    }
    if (semi != std::string_view::npos) {
      format_name = std::string(trim(rest.substr(semi + 1)));
      rest = trim(rest.substr(0, semi));
    }
    if (rest == ">stdout") {
      r->std_fd = STDOUT_FILENO;
    } else if (rest == ">stderr") {
      r->std_fd = STDERR_FILENO;
    } else {
      if (!take_quoted(rest, r->path) || r->path.empty()) return fail("expected a quoted file path, >stdout or >stderr");
      std::string rerr;
      if (!parse_rotation(rest, &r->rotate_bytes, &r->kept, &rerr)) return fail(rerr);
    }
    pending.push_back({std::move(r), format_name, line_no});
  }
  for (auto& p : pending) {
    // A rule without a format name takes the built-in format at the front, even if the text
    // defines its own "default".
    const Format* f = lg->formats_.front().get();
    if (!p.format_name.empty()) {
      f = nullptr;
      for (const auto& cand : lg->formats_) {
        // The search does not stop at the first match, so the latest definition of a repeated name
        // wins.
        if (cand->name == p.format_name) f = cand.get();
      }
      if (!f) {
        *err = "line " + std::to_string(p.line_no) + ": unknown format " + p.format_name;
        return nullptr;
      }
    }
    p.rule->format = f;
    lg->rules_.push_back(std::move(p.rule));
  }
  if (lg->rules_.empty()) {
    *err = "no rule";
    return nullptr;
  }
  return lg;
}

std::unique_ptr<Logger> Logger::from_file(const std::string& path, std::string* err) {
  std::string text, ferr;
  // The error goes to a local string first because `err` may be null; from_text handles a null
  // `err` by itself.
  if (file_read_all(path, text, 1 << 20, &ferr) != 0) {
    if (err) *err = ferr;
    return nullptr;
  }
  return from_text(text, err);
}

// A repeated name returns the same pointer, valid for the life of the logger. Categories are held
// by unique_ptr, so growing the list does not move them.
LoggerCategory* Logger::category(std::string_view name) {
  std::lock_guard<std::mutex> g(cats_mu_);
  for (auto& c : cats_) {
    if (c->name == name) return c.get();
  }
  auto c = std::make_unique<LoggerCategory>();
  c->name = std::string(name);
  c->logger = this;
  // A category may match several rules, and a message is then written once for each whose level
  // allows it.
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i]->category == "*" || rules_[i]->category == name) c->rules.push_back(i);
  }
  if (c->rules.empty()) return nullptr;
  cats_.push_back(std::move(c));
  return cats_.back().get();
}

// Only the exact level values have names; 50, for example, reads "unknown".
const char* logger_level_name(int level, bool upper) {
  switch (level) {
    case kZlogLevelDebug: return upper ? "DEBUG" : "debug";
    case kZlogLevelInfo: return upper ? "INFO" : "info";
    case kZlogLevelNotice: return upper ? "NOTICE" : "notice";
    case kZlogLevelWarn: return upper ? "WARN" : "warn";
    case kZlogLevelError: return upper ? "ERROR" : "error";
    case kZlogLevelFatal: return upper ? "FATAL" : "fatal";
    default: return upper ? "UNKNOWN" : "unknown";
  }
}

void Logger::vlog(LoggerCategory* cat, const char* file, const char* func, long line, int level,
                  const char* fmt, va_list ap) {
  if (!cat) return;
  // Room for the longest message plus the fields around it.
  static thread_local std::unique_ptr<char[]> tl_buf(new char[kLogLineMax + 4096]);
  static thread_local DateCache tl_date;
  // The clock is read once before the loop, so a message carries the same time in all its outputs.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  for (size_t idx : cat->rules) {
    Rule& r = *rules_[idx];
    // A NOTICE message (60) is skipped by a rule at 80 and written by one at 60 or 0.
    if (level < r.level) continue;
    LineBuf b{tl_buf.get(), 0, kLogLineMax + 4096};
    char num[64];
    for (const Piece& pc : r.format->pieces) {
      switch (pc.op) {
        case Op::kText: b.put(pc.text); break;
        case Op::kDate:
          // localtime_r and strftime run again only when the second changes; other lines of this
          // thread reuse the text.
          if (tl_date.sec != ts.tv_sec) {
            struct tm tmv;
            ::localtime_r(&ts.tv_sec, &tmv);
            tl_date.len = std::strftime(tl_date.text, sizeof tl_date.text, "%Y-%m-%d %H:%M:%S", &tmv);
            tl_date.sec = ts.tv_sec;
          }
          b.put(tl_date.text, tl_date.len);
          break;
        case Op::kDateFmt: {
          struct tm tmv;
          ::localtime_r(&ts.tv_sec, &tmv);
          char d[128];
          size_t n = std::strftime(d, sizeof d, pc.text.c_str(), &tmv);
          b.put(d, n);
          break;
        }
        // The fraction is cut, not rounded, and padded with zeros: 5000 ns prints as "000005".
        case Op::kMicro: b.put(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%06ld", ts.tv_nsec / 1000))); break;
        case Op::kMilli: b.put(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%03ld", ts.tv_nsec / 1000000))); break;
        case Op::kLevel: b.put(logger_level_name(level, false)); break;
        case Op::kLevelUpper: b.put(logger_level_name(level, true)); break;
        case Op::kPid: b.put(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%d", static_cast<int>(::getpid())))); break;
        case Op::kTid: b.put(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%ld", static_cast<long>(::syscall(SYS_gettid))))); break;
        case Op::kFile: b.put(file ? file : "?"); break;
        case Op::kFunc: b.put(func ? func : "?"); break;
        case Op::kLine: b.put(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%ld", line))); break;
        case Op::kNewline: b.put("\n", 1); break;
        case Op::kMsg: {
          // The message may use at most kLogLineMax bytes, leaving room for what follows.
          size_t room = b.cap - b.len;
          if (room > kLogLineMax + 1) room = kLogLineMax + 1;
          if (room > 1) {
            va_list cp;
            // vsnprintf consumes its argument list, so each use needs a copy; `ap` must stay fresh
            // for further rules or a second %m.
            va_copy(cp, ap);
            int n = std::vsnprintf(b.p + b.len, room, fmt, cp);
            va_end(cp);
            // vsnprintf returns the full length even when it cuts. A message of 70000 bytes with
            // room for 65537 adds 65536, leaving out the terminating zero.
            if (n > 0) b.len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
          }
          break;
        }
      }
    }
    r.write_line(b.p, b.len);
  }
}

}  // namespace vor
