// The system-log sink against stand-ins of openlog and syslog: the identity it
// opens under, the category and priority of every record, messages passed as
// data (never as a format), and a writer that falls behind dropping records
// instead of holding up the caller.
#include "ffi/common/system_log.hpp"

#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

struct Captured {
  std::mutex mutex;
  std::condition_variable changed;
  std::string ident;
  int option = -1;
  int facility = -1;
  std::vector<std::pair<int, std::string>> lines;
  bool hold = false;     // writes wait while set
  bool writing = false;  // a write is waiting on `hold`
};

Captured& captured() {
  static Captured c;
  return c;
}

// A fresh record of the calls, for a sink made after it.
void reset(bool hold) {
  std::lock_guard lock(captured().mutex);
  captured().ident.clear();
  captured().lines.clear();
  captured().hold = hold;
}

void fake_open(const char* ident, int option, int facility) {
  std::lock_guard lock(captured().mutex);
  captured().ident = ident;
  captured().option = option;
  captured().facility = facility;
}

void fake_write(int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Captured& c = captured();
  std::unique_lock lock(c.mutex);
  c.writing = true;
  c.changed.notify_all();
  c.changed.wait_for(lock, std::chrono::seconds(20), [&] { return !c.hold; });
  c.writing = false;
  c.lines.emplace_back(priority, text);
  c.changed.notify_all();
}

template <class Pred>
bool wait_for(Pred pred) {
  std::unique_lock lock(captured().mutex);
  return captured().changed.wait_for(lock, std::chrono::seconds(20), pred);
}

TEST(SystemLog, OpensUnderTheEngineIdentityAndTagsEveryRecord) {
  reset(false);
  auto sink = make_syslog_sink(SyslogApi{&fake_open, &fake_write});
  {
    std::lock_guard lock(captured().mutex);
    EXPECT_EQ(captured().ident, "zorvik");
    EXPECT_EQ(captured().option, LOG_PID);
    EXPECT_EQ(captured().facility, LOG_USER);
  }
  using log::Category;
  using log::Level;
  sink(Category::core, Level::trace, "every level passes");
  sink(Category::core, Level::debug, "debug");
  sink(Category::fficommon, Level::info, "set up");
  sink(Category::core, Level::warn, "warned");
  sink(Category::fficommon, Level::error, "100%s %n done");
  ASSERT_TRUE(wait_for([] { return captured().lines.size() == 5; }));
  const std::vector<std::pair<int, std::string>> want = {
      {LOG_DEBUG, "[core] every level passes"},
      {LOG_DEBUG, "[core] debug"},
      {LOG_INFO, "[fficommon] set up"},
      {LOG_WARNING, "[core] warned"},
      {LOG_ERR, "[fficommon] 100%s %n done"},
  };
  std::lock_guard lock(captured().mutex);
  EXPECT_EQ(captured().lines, want);
}

TEST(SystemLog, AWriterThatFallsBehindDropsRecordsWithoutHoldingUpTheCaller) {
  reset(true);
  auto sink = make_syslog_sink(SyslogApi{&fake_open, &fake_write}, 2);
  sink(log::Category::core, log::Level::info, "first");
  // The writer holds "first" inside the system-log call; two more fit the
  // queue and the rest are dropped, each call returning at once.
  ASSERT_TRUE(wait_for([] { return captured().writing; }));
  for (int i = 0; i < 5; ++i) sink(log::Category::core, log::Level::info, std::to_string(i));
  {
    std::lock_guard lock(captured().mutex);
    captured().hold = false;
  }
  captured().changed.notify_all();
  ASSERT_TRUE(wait_for([] { return captured().lines.size() == 3; }));
  std::lock_guard lock(captured().mutex);
  EXPECT_EQ(captured().lines[0].second, "[core] first");
  EXPECT_EQ(captured().lines[1].second, "[core] 0");
  EXPECT_EQ(captured().lines[2].second, "[core] 1");
}

}  // namespace
}  // namespace zorvik
