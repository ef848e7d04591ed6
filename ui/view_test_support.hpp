// Helpers of the headless view tests: the app root in a view over a test
// context, item lookup by object name, and clicks.
#pragma once

#include "ui/app_view.hpp"
#include "ui/src/test_support.hpp"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

namespace zorvik::app::testing {

inline UserAccount account(qint64 role, const QString& email, qint64 flow, qint64 pflow, qint64 time) {
  UserAccount a;
  a.uid = 1;
  a.user_name = "user";
  a.nick_name = "";
  a.email = email;
  a.role = role;
  a.flow = flow;
  a.pflow = pflow;
  a.time = time;
  return a;
}

// Searches the visual tree and the object tree: delegates and loaded pages
// hang from their parent items, not always from their parent objects.
inline QObject* findObject(QObject* at, const QString& name) {
  if (at == nullptr) return nullptr;
  if (at->objectName() == name) return at;
  if (auto* item = qobject_cast<QQuickItem*>(at)) {
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = findObject(child, name)) return found;
    }
  }
  for (QObject* child : at->children()) {
    if (QObject* found = findObject(child, name)) return found;
  }
  return nullptr;
}

// The first shown item named `name`.
inline QQuickItem* findShownItem(QObject* at, const QString& name) {
  if (auto* item = qobject_cast<QQuickItem*>(at)) {
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = findShownItem(child, name)) return found;
    }
  }
  for (QObject* child : at->children()) {
    if (QQuickItem* found = findShownItem(child, name)) return found;
  }
  return nullptr;
}


template <class Base = TestContext>
struct BasicViewFixture : Base {
  explicit BasicViewFixture(int width, const UserAccount& a = account(3, "e@x.y", 2048000, 0, 30),
                            const QString& locale = "en")
      : user(this->ctx), lines(this->ctx), root(this->ctx, user, lines, &events, locale), shell(root, nullptr) {
    user.setUser(a);
    view.resize(width, 720);
    EXPECT_TRUE(showAppRoot(view, root, shell));
    view.show();
  }
  ~BasicViewFixture() {
    // A caller still waiting for a host reply would stay suspended for good
    // once the bridge goes; let the queued replies arrive first.
    waitUntil([&] { return this->bridge.settled(); }, 5000);
    // Pages that left the stack go with deferred deletes; run them so that
    // what they own (the launch) ends with them.
    view.setSource(QUrl());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The first item named `name` on the page, after the page settled.
  QQuickItem* find(const QString& name) {
    QQuickItem* found = nullptr;
    waitUntil([&] {
      found = findItem(view.rootObject(), name);
      return found != nullptr;
    }, 5000);
    return found;
  }
  QString text(const QString& name) {
    QQuickItem* item = find(name);
    return item != nullptr ? item->property("text").toString() : QString("<missing>");
  }
  bool shown(const QString& name) {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  // Shown now, without waiting for it to appear: an item, or a popup
  // (a dialog or sheet, which is an object with a visual item of its own).
  bool shownNow(const QString& name) {
    QObject* object = findObject(view.rootObject(), name);
    return object != nullptr && object->property("visible").toBool();
  }
  // A left click at the item's centre, as a user would.
  bool click(const QString& name) {
    QQuickItem* item = nullptr;
    waitUntil([&] {
      item = findShownItem(view.rootObject(), name);
      return item != nullptr && item->width() > 0;
    }, 5000);
    if (item == nullptr) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    return true;
  }

  FakeEventChannel events;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  AppShell shell;
  QQuickView view;
};

using ViewFixture = BasicViewFixture<>;

}  // namespace zorvik::app::testing
