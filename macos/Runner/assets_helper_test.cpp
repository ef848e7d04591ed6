/*
 * Checks AssetsHelper's ACL sync against a fake tunnel: which messages go out, and whether the
 * stored flag survives. Each test sets a flag, a local file and a canned tunnel reply, then calls
 * run_sync, which starts the sync, waits for the work and returns the recorded messages. The sync
 * is expected to ask for a size first and send the local file only if the reply is a valid,
 * different number.
 */
#include "macos/Runner/assets_helper.hpp"
#include "macos/Runner/test_support.hpp"

#include "macos/Runner/platform/user_defaults.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;

// Runs "global" work on a thread of its own, as the real queue does.
class ThreadDispatcher final : public platform::Dispatcher {
 public:
  ~ThreadDispatcher() override {
    for (auto& t : threads_) t.join();
  }
  void main_async(std::function<void()> work) override { work(); }
  void global_async(std::function<void()> work) override { threads_.emplace_back(std::move(work)); }
  bool on_main_thread() const override { return false; }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

class AssetsHelperTest : public ::testing::Test {
 protected:
  void write(const char* name, qsizetype size) {
    QFile f(dir_.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'r'));
  }
  QStringList run_sync() {
    helper_.sync_acl();
    // Joining first makes sure the global work has finished before the wait for replies starts.
    // The predicate below is constantly false, so that wait runs its full 300 ms.
    dispatcher_.join();
    // Replies come on threads of the fake tunnel; give them their bounded time.
    testing::pump_until([&] { return false; }, 300ms);
    return tunnel_.messages;
  }

  QTemporaryDir dir_;
  ThreadDispatcher dispatcher_;
  platform::MemoryUserDefaults defaults_;
  FakeTunnel tunnel_;
  // Members are initialised in declaration order, so the helper must stay below everything passed
  // to it.
  AssetsHelper helper_{dispatcher_, defaults_, tunnel_, dir_.path(), 10ms};
};

TEST_F(AssetsHelperTest, SyncSendsAChangedFileAndClearsItsFlagOnlyThen) {
  struct Case {
    const char* name;
    bool flag;
    qsizetype local;  // -1: no file
    QByteArray reply;
    bool synced;
  };
  const Case cases[] = {
      {"flag off", false, 1200, "800", false},
      {"sizes differ", true, 1200, "800", true},
      {"sizes equal", true, 1200, "1200", false},
      {"no local file", true, -1, "800", false},
      {"plus sign", true, 1200, "+800", true},
      {"leading space", true, 1200, " 800", false},
      {"trailing text", true, 1200, "800x", false},
      {"empty reply", true, 1200, "", false},
      {"beyond 64 bits", true, 1200, "99999999999999999999", false},
  };
  tunnel_.current_status = TunnelManager::status_connected;
  tunnel_.reply_off_main = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_.messages.clear();
    // All cases share one directory; without this the "no local file" case would find the 1200
    // bytes left by the case before it.
    QFile::remove(dir_.filePath("acl_manual.conf"));
    if (c.local >= 0) write("acl_manual.conf", c.local);
    defaults_.set_bool("sync_acl_manual", c.flag);
    tunnel_.reply_data = c.reply;
    const auto sent = run_sync();
    QStringList expected;
    // The question depends on the flag alone, so it is expected even with no local file. This kind
    // ends in a space after the colon, the platform kind does not.
    if (c.flag) expected << "getManualAclSize: ";
    if (c.synced) expected << "syncManualAcl:" + QString(c.local, 'r');
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(defaults_.bool_for_key("sync_acl_manual"), c.flag && !c.synced);
  }
}

TEST_F(AssetsHelperTest, PlatformKindAsksWithTheEmptyTextAndNothingGoesOutWhileDisconnected) {
  write("acl_platform.conf", 5);
  defaults_.set_bool("sync_acl_platform", true);
  tunnel_.reply_off_main = false;
  tunnel_.reply_data = QByteArray("0");
  tunnel_.current_status = TunnelManager::status_connecting;
  EXPECT_TRUE(run_sync().isEmpty());
  EXPECT_TRUE(defaults_.bool_for_key("sync_acl_platform"));

  // The refused run left file and flag in place, so the same set-up now syncs: the reply 0 differs
  // from 5, and five bytes go out.
  tunnel_.current_status = TunnelManager::status_connected;
  EXPECT_EQ(run_sync(), (QStringList{"getPlatformAclSize:", "syncPlatformAcl:rrrrr"}));
  EXPECT_FALSE(defaults_.bool_for_key("sync_acl_platform"));
}

}  // namespace
}  // namespace zorvik
