/*
 * Runs fixed shell lines for the modules that restart the service and words their failures.
 * RunFixedLineReported builds on RunFixedLine and adds the command text, for which bash is looked
 * up along the PATH the command gets.
 */
#include "zucfgvorbond/service.h"

#include <unistd.h>

#include <cstdlib>

namespace zucfgvorbond {
namespace {

// The PATH the command will see: the override in `ce`, else the process's own.
std::string command_path(const CommandEnv& ce) {
  std::string path;
  if (const char* p = std::getenv("PATH")) path = p;
  // No early exit, so the last PATH entry wins.
  for (const auto& e : ce.env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  return path;
}

std::string look_path(const std::string& prog, const std::string& path) {
  size_t start = 0;
  // The <= lets an empty path or a trailing colon yield one last empty element, which stands for
  // the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return prog;
}

}  // namespace

zu::RunResult RunFixedLine(const char* line, std::chrono::milliseconds timeout, const CommandEnv& ce) {
  zu::RunOptions opt = zu::RunOptions{}.Limit(timeout).Combined();
  opt.env = ce.env;
  return zu::RunShell(line, opt);
}

zu::Error RunFixedLineReported(const char* line, std::chrono::milliseconds timeout, const CommandEnv& ce) {
  auto r = RunFixedLine(line, timeout, ce);
  if (r.err) return zu::Errorf("command {}: {} => {}", FixedLineText(line, ce), r.err, r.out);
  return {};
}

std::string FixedLineText(const char* line, const CommandEnv& ce) {
  // For display only; RunFixedLine does not use the path found here.
  return look_path("bash", command_path(ce)) + " -c " + line;
}

std::string StripLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\n') out += c;
  return out;
}

}  // namespace zucfgvorbond
