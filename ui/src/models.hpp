// The shared models every page reads: the signed-in user, the line
// catalogue with the line latencies, the engine configuration with the site
// settings, the announcements and the watched orders. Each emits changed()
// when it changes, except where a method says otherwise.
#pragma once

#include "ui/src/api_client.hpp"
#include "ui/src/engine_config.hpp"
#include "ui/src/records.hpp"
#include "ui/src/site_settings.hpp"

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace zorvik::app {

class UserModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
  Q_PROPERTY(QVariantMap account READ accountMap NOTIFY changed)

 public:
  explicit UserModel(AppContext& ctx, QObject* parent = nullptr) : QObject(parent), ctx_(ctx) {}

  const std::optional<UserAccount>& account() const { return account_; }
  const std::optional<QString>& sessionSecret() const { return secret_; }
  bool hasAccount() const { return account_.has_value(); }
  // The account's fields for the pages; empty without an account.
  QVariantMap accountMap() const;

  // Stores the account without notifying: pages see it when they are next built.
  void setUser(const UserAccount& account) { account_ = account; }
  // Forgets the account without notifying (the account was deleted).
  void clearUser() { account_.reset(); }
  // Keeps the secret only when it is not empty.
  void setSessionSecret(const QString& secret);
  // Reloads the account from the service; false without an account, on an
  // error reply or without data. A failed request gives its failure kind.
  Task<Outcome<bool>> refresh();
  // The engine's remaining allowances: stored (and notified) only when
  // their sum is below the stored sum. The remaining traffic, or nothing
  // without an account.
  std::optional<qint64> applyTrafficSync(qint64 flow, qint64 pflow);

 signals:
  void changed();

 private:
  AppContext& ctx_;
  std::optional<UserAccount> account_;
  std::optional<QString> secret_;
};

class LineListModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int sharedLineCount READ sharedLineCount NOTIFY changed)
  Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  using Group = std::pair<QString, std::vector<NodeInfo>>;

  explicit LineListModel(AppContext& ctx, QObject* parent = nullptr)
      : QObject(parent), ctx_(ctx) {}

  const std::vector<Group>& groups() const { return groups_; }
  const std::vector<SpecialLine>& specialLines() const { return special_; }
  qint64 quickNode() const { return quick_node_; }
  const QHash<QString, int>& latencies() const { return latency_; }
  int revision() const { return revision_; }

  void setCatalog(const NodeCatalog& catalog);
  // Gives every dedicated line with `id` the remark `name`; notifies once
  // per renamed line.
  void renameSpecialLine(qint64 id, const QString& name);
  // POST "/api_v2/node_list_chain_style" with failover (3 attempts); false
  // on any failure, the model then unchanged.
  Task<bool> refresh(qint64 uid);
  void setDelay(const QString& tag, int delay);
  std::optional<int> latencyOf(const QString& tag) const;
  int sharedLineCount() const;
  const NodeInfo* quickLine() const;
  const SpecialLine* firstDedicatedLine() const;
  const NodeInfo* sharedLineByTag(const QString& tag) const;
  const SpecialLine* specialLineByTag(const QString& tag) const;

  QStringList groupNames() const;
  // For the pages: the lines of one group, each a map of its fields plus
  // "tag", "outbound" and "latency" (null when none).
  Q_INVOKABLE QVariantList linesOf(const QString& nodetype) const;
  Q_INVOKABLE QVariant latency(const QString& tag) const;

 signals:
  void changed();

 private:
  AppContext& ctx_;
  std::vector<Group> groups_;
  std::vector<SpecialLine> special_;
  qint64 quick_node_ = 0;
  QHash<QString, int> latency_;
  int revision_ = 0;
};

class SettingsModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool tunMode READ tunMode NOTIFY changed)
  Q_PROPERTY(QVariantMap siteVersion READ siteVersion NOTIFY changed)

 public:
  explicit SettingsModel(QObject* parent = nullptr) : QObject(parent) {}

  Config config;
  AppInfo appInfo = AppInfo::initial();
  WindowsRunMode runMode = WindowsRunMode::System;
  bool updateChecked = false;
  std::optional<QJsonValue> packageCatalog;

  bool tunMode() const { return runMode == WindowsRunMode::Tun; }
  // The site's version section ("os", "version", "note", "url", "md5",
  // "min_version"); empty when there is none.
  QVariantMap siteVersion() const;
  void resetUpdateCheck() { updateChecked = false; }
  void notify() { emit changed(); }

 signals:
  void changed();
};

class AnnouncementModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)

 public:
  explicit AnnouncementModel(QObject* parent = nullptr) : QObject(parent) {}
  QVariantList items() const { return items_; }
  void setItems(QVariantList items) {
    items_ = std::move(items);
    emit changed();
  }

 signals:
  void changed();

 private:
  QVariantList items_;
};

// One order watched after checkout.
struct WatchedOrder {
  qint64 uid = 0;
  QString oid;
  qint64 deadline_us = 0;
};

// What the order watch waits with: the time now and a sleep, replaced in
// the tests to run the cadence without waiting.
struct WatchClock {
  std::function<qint64()> now_us;
  // Ends after `ms`, or at once when `guard` goes away.
  std::function<Task<bool>(int ms, QObject* guard)> sleep;
  static WatchClock system();
};

// The orders watched after checkout: each is asked about every 5 s (every
// 10 s once 120 s have passed since the last watch) until it is paid,
// fails or its 5 minutes run out. At most 5 orders at a time.
class PaymentWatchModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int paidCount READ paidCount NOTIFY changed)
  Q_PROPERTY(bool watching READ watching NOTIFY changed)

 public:
  static constexpr int max_orders = 5;
  static constexpr qint64 order_life_us = 300'000'000;
  static constexpr qint64 slow_after_us = 120'000'000;
  static constexpr int fast_ms = 5000;
  static constexpr int slow_ms = 10000;

  // `paid` runs once per paid order; `paidNotice` shows the paid toast.
  PaymentWatchModel(AppContext& ctx, std::function<void()> paid, std::function<void()> paidNotice,
                    WatchClock clock = WatchClock::system(), QObject* parent = nullptr);

  void watch(qint64 uid, const QString& oid);
  void unwatch(const QString& oid);
  int paidCount() const { return paid_count_; }
  bool watching() const { return !orders_.empty(); }
  bool running() const { return running_; }
  std::vector<WatchedOrder> orders() const { return orders_; }

 signals:
  void changed();

 private:
  Task<bool> pollOrders();
  Task<bool> checkOrder(WatchedOrder order);
  bool removeOrder(const QString& oid);
  const WatchedOrder* find(const QString& oid) const;

  AppContext& ctx_;
  std::function<void()> paid_;
  std::function<void()> paid_notice_;
  WatchClock clock_;
  std::vector<WatchedOrder> orders_;  // in insertion order
  qint64 last_watch_us_ = 0;
  bool running_ = false;
  int paid_count_ = 0;
};

}  // namespace zorvik::app
