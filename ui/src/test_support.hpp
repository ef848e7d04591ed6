// Helpers of App's tests: running a task on the event loop with a time
// bound, a scripted bridge channel, and a context wired to the fake service.
#pragma once

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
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
  std::vector<QVariant> arguments;
  // The answer of every other method (the host answers most with true).
  QVariant answer = true;

  QString name() const override { return QStringLiteral("vantel.zorvi/bridge"); }
  void invoke(const QString& method, const QVariant& args, embedding::ReplyFn reply) override {
    calls.push_back(method);
    arguments.push_back(args);
    embedding::MethodResult result = embedding::MethodResult::success(answer);
    if (method == QLatin1String("did")) {
      result = did ? embedding::MethodResult::success(*did)
                   : embedding::MethodResult::success(QVariant());
    }
    QTimer::singleShot(0, &alive_, [this, reply, result] {
      reply(result);
      ++replies;
    });
  }
  // Replies delivered so far (each after its caller went on).
  int replies = 0;
  // Every call answered: no caller is left waiting for a reply.
  bool settled() const { return replies == static_cast<int>(calls.size()); }

  int count(const QString& method) const {
    int n = 0;
    for (const auto& c : calls) n += c == method ? 1 : 0;
    return n;
  }

 private:
  QObject alive_;  // replies still queued when the bridge goes are dropped
};

// A URL opener that records what it was asked to open.
class RecordingLauncher final : public embedding::UrlLauncher {
 public:
  bool open(const QUrl& url) override {
    opened << url.toString();
    return true;
  }
  QStringList opened;
};

// A scripted answer of the fake service with this body and status.
inline fake::ScriptedReply reply_of(QByteArray body, int status = 200) {
  fake::ScriptedReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

// The event channel as the host relays it: one listener; send() delivers a
// text to it on the event loop, as the host's main thread would.
class FakeEventChannel final : public embedding::EventChannel {
 public:
  QString name() const override { return QStringLiteral("vantel.zorvi/event"); }
  std::optional<embedding::StreamError> listen(const QVariant&, embedding::EventSink sink) override {
    sink_ = std::move(sink);
    ++listens;
    return std::nullopt;
  }
  std::optional<embedding::StreamError> cancel(const QVariant& = {}) override {
    sink_ = nullptr;
    return std::nullopt;
  }
  // Delivers at once (inside the call).
  void send(const QVariant& event) {
    if (sink_) sink_(event);
  }
  bool listening() const { return static_cast<bool>(sink_); }
  int listens = 0;

 private:
  embedding::EventSink sink_;
};

// Runs the event loop until `done` holds, at most `limit_ms`; whether it held.
template <class Pred>
bool waitUntil(Pred done, int limit_ms = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The last member of a fixture that owns an app root: on the way out it
// lets queued host replies arrive, so no caller stays suspended on one.
struct ReplyDrain {
  FakeBridge& bridge;
  ~ReplyDrain() { waitUntil([this] { return bridge.settled(); }, 5000); }
};

// Runs the event loop for `ms` (a precise timer), for checks that something
// did not happen by a time another timer had to fire.
inline void spinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The first item named `name` under `at`, through the visual tree and the
// object tree (delegates and loaded pages hang from their parent items, not
// always from their parent objects).
inline QQuickItem* findItem(QObject* at, const QString& name) {
  if (auto* item = qobject_cast<QQuickItem*>(at)) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = findItem(child, name)) return found;
    }
  }
  for (QObject* child : at->children()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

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
