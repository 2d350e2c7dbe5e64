#include "controller/system.h"

#include <thread>

#include "common/file_atomic.h"
#include "controller/status.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

using namespace std::chrono_literals;

namespace {

SystemPaths g_paths;

// Runs a fixed command line a moment after the answer, in a task of its own.
void later(const char* line, bool log_output) {
  const auto delay = g_paths.delay;
  std::thread([line, log_output, delay] {
    std::this_thread::sleep_for(delay);
    auto r = zu::RunShell(line, zu::RunOptions{}.Limit(60s).Combined());
    if (r.err) ZLOG_ERROR("{} failed,{}[{}]\n", line, r.err, r.out);
    else if (log_output) ZLOG_INFO("{}", r.out);
  }).detach();
}

}  // namespace

void SetSystemPaths(SystemPaths p) { g_paths = std::move(p); }
const SystemPaths& GetSystemPaths() { return g_paths; }

void Init(Ctx& c) {
  c.NoContent();
  ZLOG_INFO("init");
  later("vorinit", true);
}

void Reboot(Ctx& c) {
  c.NoContent();
  ZLOG_INFO("reboot");
  later("reboot", false);
}

zu::Error copyUpdateScript(const std::string& from, const std::string& to) {
  std::string data;
  if (auto e = zu::ReadFile(from, data, 64u << 20)) return e;
  std::string err;
  // A fresh file (exclusive create) in the target's directory, renamed over the path: a
  // link planted at the path is replaced, never followed.
  if (vor::file_write_atomic_exact(to, data, 0700, gid_t(-1), &err) != 0)
    return zu::Error::New(err);
  return {};
}

void Upgrade(Ctx& c) {
  std::string op = c.req.has_param("op") ? c.Query("op") : "info";
  if (c.Method() != "GET") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  if (op == "info") return c.JSON(200, zu::ojson{{"version", getVersion()}});
  if (op != "upgrade") return c.Fail(400, NewErrParamsUnKnown({op}));
  if (auto e = copyUpdateScript(g_paths.updater, g_paths.script)) {
    ZLOG_ERROR("upgrade: {} {}\n", "", e);
    return c.Fail(500, NewErrCustom("write update script error"));
  }
  c.NoContent();
  std::this_thread::sleep_for(g_paths.delay);
}

}  // namespace vorweb::controller
