// Helpers of App's tests: running a task on the event loop with a time
// bound, a scripted bridge channel, and a context wired to the fake service.
#pragma once

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace zorvik::app::testing {

// Runs the task to its end, at most `limit_ms`; nothing when it did not end.
template <class T>
std::optional<T> run(Task<T> task, int limit_ms = 30000) {
  auto result = std::make_shared<std::optional<T>>();
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  bool done = false;
  spawn(std::move(task), [result, &loop, &done](T value) {
    result->emplace(std::move(value));
    done = true;
    loop.quit();
  });
  if (!done) {
    limit.start(limit_ms);
    loop.exec();
  }
  return std::move(*result);
}

// The bridge channel as the host answers it: "did" with a set text (or
// nothing), every call recorded. Replies are queued like the host's.
class FakeBridge final : public embedding::MethodChannel {
 public:
  std::optional<QString> did;
  std::vector<QString> calls;

  QString name() const override { return QStringLiteral("vantel.zorvi/bridge"); }
  void invoke(const QString& method, const QVariant&, embedding::ReplyFn reply) override {
    calls.push_back(method);
    embedding::MethodResult result = embedding::MethodResult::success(true);
    if (method == QLatin1String("did")) {
      result = did ? embedding::MethodResult::success(*did)
                   : embedding::MethodResult::success(QVariant());
    }
    QTimer::singleShot(0, [reply, result] { reply(result); });
  }
  int count(const QString& method) const {
    int n = 0;
    for (const auto& c : calls) n += c == method ? 1 : 0;
    return n;
  }
};

class TempAppGroup final : public embedding::AppGroupDirectory {
 public:
  QString directory(const QString&) const override { return dir.path(); }
  QTemporaryDir dir;
};

// A context whose preferences live in memory, with the fake bridge and a
// temporary app-group folder.
struct TestContext {
  TestContext() : ctx(&prefs) {
    ctx.bridge = &bridge;
    ctx.plugins.app_group_directory = &group;
    ctx.globals.started = true;
  }
  MemoryPreferences prefs;
  FakeBridge bridge;
  TempAppGroup group;
  AppContext ctx;
};

// TestContext plus a running fake service whose CA the context trusts; the
// current host is the service's first host and the resolve hosts its others.
struct ServiceContext : TestContext {
  explicit ServiceContext(fake::FakeService::Options options = {}) : service(options) {
    QString error;
    started = service.start(&error);
    EXPECT_TRUE(started) << error.toStdString();
    ctx.tls.extraCaCertificates = {service.ca_certificate()};
    ctx.tls.setClientCertificateFile({});
    ctx.globals.currentHost = service.origin(0);
    ctx.globals.resourceHost = service.origin(1);
    ctx.globals.resolveHost = service.origin(2);
  }
  fake::FakeService service;
  bool started = false;
};

}  // namespace zorvik::app::testing
