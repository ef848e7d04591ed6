/*
 * Sends work to the application's thread through its event loop, or to Qt's global thread pool;
 * empty functions are dropped.
 */
#include "macos/Runner/platform/dispatch.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

namespace zorvik::platform {

void QtDispatcher::main_async(std::function<void()> work) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || !work) return;  // no event loop: nothing could run it
  // Queued even when called on the main thread, so the work never runs inside the caller.
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void QtDispatcher::global_async(std::function<void()> work) {
  if (!work) return;
  QThreadPool::globalInstance()->start(std::move(work));
}

bool QtDispatcher::on_main_thread() const {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace zorvik::platform
