/*
 * Runs real programs through zu::Run and zu::RunShell and checks the output, error text and error
 * kind that come back, then checks the contexts that can bound such a run. The tests need a POSIX
 * sh, sleep and true on the path. Time checks use wide upper bounds, so a slow machine does not
 * fail them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zucore/cmd.h"
#include "zucore/context.h"

using namespace std::chrono_literals;

TEST(ZuCmd, ResultsTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
    zu::ErrKind kind;
    std::string out;
  } cases[] = {
      {{"sh", "-c", "echo hi"}, "<nil>", zu::ErrKind::None, "hi\n"},
      {{"sh", "-c", "echo x; exit 3"}, "exit status 3", zu::ErrKind::Other, "x\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", zu::ErrKind::Other, ""},
      {{"vt-no-such-program"}, "exec: \"vt-no-such-program\": executable file not found in $PATH", zu::ErrKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto r = zu::Run(c.argv);
    EXPECT_EQ(fmt::format("{}", r.err), c.err);
    EXPECT_EQ(r.err.kind(), c.kind);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ZuCmd, CombinedOutputInputAndCommandText) {
  // With sh -c the extra argument "a b" only becomes $0, so it leaves the output alone and just
  // shows how the command text quotes spaces.
  auto r = zu::Run({"sh", "-c", "cat; echo err >&2", "a b"}, zu::RunOptions{}.Input("in\n").Combined());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "in\nerr\n");
  EXPECT_EQ(r.command, "sh -c 'cat; echo err >&2' 'a b'");
  auto s = zu::RunShell("echo $((1+2))");
  EXPECT_EQ(s.out, "3\n");
}

TEST(ZuCmd, TimeLimitAndContextDeadline) {
  auto r = zu::Run({"sleep", "30"}, zu::RunOptions{}.Limit(100ms));
  // The text tells how the process ended, while the kind tells why, so callers detect a timeout by
  // kind.
  EXPECT_EQ(r.err.text(), "signal: killed");
  EXPECT_TRUE(r.err.Is(zu::ErrKind::TimedOut));
  auto ctx = zu::Context::Background().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  // The context's 100ms ends before the 5s limit: the earlier of the two wins.
  auto c = zu::Run({"sleep", "30"}, zu::RunOptions{}.Limit(5s).Within(ctx));
  EXPECT_TRUE(c.err.Is(zu::ErrKind::TimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Wait(1s));
  auto d = zu::Run({"true"}, zu::RunOptions{}.Within(ctx));
  EXPECT_EQ(d.err.text(), "context deadline exceeded");
}

TEST(ZuContext, CancelReachesChildrenAndWakesWaiters) {
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  auto child = ctx.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  // The child has about an hour left, so the 5s passed in is the smaller value and comes back;
  // after the cancel the result is 0ms.
  EXPECT_EQ(child.Remaining(5s), 5s);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.Wait(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ctx.DeadlineExceeded());
  EXPECT_EQ(child.Remaining(5s), 0ms);
  auto late = ctx.WithTimeout(1h);  // a child of an ended context starts ended
  EXPECT_TRUE(late.Done());
  auto bg = zu::Context::Background();
  EXPECT_FALSE(bg.Wait(1ms));
}
