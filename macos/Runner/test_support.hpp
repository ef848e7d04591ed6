// Shared pieces of the host tests: bounded event pumping and fakes of the
// helper and the tunnel.
#pragma once

#include "macos/Runner/host_services.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <functional>
#include <mutex>

namespace zorvik::testing {

// Runs the main thread's event loop until `done` holds or `limit` passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs queued main-thread work for a short while (to show nothing else comes).
inline void pump_for(std::chrono::milliseconds span) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < span.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

class FakeHelper final : public PrivilegedHelperManager {
 public:
  bool installed = true;
  HelperCallResult ping_result = HelperCallResult::success();
  HelperCallResult enable_result = HelperCallResult::success();
  HelperCallResult disable_result = HelperCallResult::success();
  QStringList calls;  // in order: "check", "ping 2", "enable 1088 1086 5", "disable 3", "alert"

  bool checkHelperInstall() override { return record("check"), installed; }
  HelperCallResult ping(int t) override { return record(QString("ping %1").arg(t)), ping_result; }
  HelperCallResult enableProxy(int http, int socks, int t) override {
    record(QString("enable %1 %2 %3").arg(http).arg(socks).arg(t));
    return enable_result;
  }
  HelperCallResult disableProxy(int t) override {
    return record(QString("disable %1").arg(t)), disable_result;
  }
  void showHelperBrokenAlert(const QString& detail) override {
    record(detail.isEmpty() ? QString("alert") : "alert " + detail);
  }

 private:
  void record(const QString& c) { calls << c; }
};

class FakeTunnel final : public TunnelManager {
 public:
  int current_status = 0;
  QStringList messages;       // "type:msg"
  QStringList started;        // outbound texts
  int stops = 0;
  std::optional<QByteArray> reply_data;  // what a connected tunnel answers
  bool reply_off_main = true;            // answer from another thread

  void set_b_env(ZorvikEnv env) override { env_ = std::move(env); }
  std::optional<ZorvikEnv> b_env() const override { return env_; }
  void start_mode_tun(const QString& outbound) override { started << outbound; }
  int status() const override { return current_status; }
  void stop() override { ++stops; }
  void sendMessage(const QString& type, const QString& msg, MessageReply reply) override {
    if (current_status != status_connected) return;
    {
      std::lock_guard lock(mutex_);
      messages << type + ":" + msg;
    }
    if (!reply) return;
    if (reply_off_main) {
      QThread* t = QThread::create([reply, data = reply_data] { reply(data); });
      QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
      t->start();
    } else {
      reply(reply_data);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<ZorvikEnv> env_;
};

}  // namespace zorvik::testing
