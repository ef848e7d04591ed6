// The service pages beside the store: the dedicated lines with rename and
// renewal, the work orders (form, list, thread), the announcements, the
// coupons with their redemption, the purchase records and the agent page;
// and the factory through which the views make each page's state.
#pragma once

#include "ui/src/account.hpp"
#include "ui/src/store.hpp"

#include <QJsonObject>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace zorvik::app {

// Date texts: ISO-8601 in, local time out; the raw text when it does not parse.
QString ticketTimeText(const QString& iso);   // 3/7 9:5:2
QString paddedDateText(const QString& iso);   // 2024-03-07
QString shortDateText(const QString& iso);    // 2024-3-7
bool isTicketClosed(const QString& status);   // "closed" in any case, anywhere

// A work order as the list and the detail page carry it; all five keys.
std::optional<QJsonObject> readWorkOrder(const QJsonValue& value);

// The dedicated lines page ("/my_special_line").
class SpecialLinesPage final : public OrderQuery {
  Q_OBJECT
  Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)
  Q_PROPERTY(QString remark READ remark WRITE setRemark NOTIFY changed)
  Q_PROPERTY(int monthCount READ monthCount WRITE setMonthCount NOTIFY changed)

 public:
  static constexpr int max_remark = 12;
  SpecialLinesPage(AppRoot& root, QObject* parent);

  // Each line's fields plus "countryName", "bandwidthText" and "renewable".
  QVariantList lines() const;
  QString remark() const { return remark_; }
  void setRemark(const QString& r) { remark_ = r.left(max_remark); emit changed(); }
  int monthCount() const { return month_count_; }
  void setMonthCount(int n) { month_count_ = n; emit changed(); }

  // "Ok" of the remark dialog; true when the dialog may close.
  Q_INVOKABLE bool submitRemark(qint64 lineId);
  Q_INVOKABLE void openRenewal() { setMonthCount(6); }
  Q_INVOKABLE void renew(qint64 lineId);

  Task<bool> rename(qint64 lineId, QString text);
  Task<bool> renewCheckout(qint64 uid, int months, qint64 lineId);

 signals:
  void changed();

 protected:
  void onPaid() override;

 private:
  QString remark_;
  int month_count_ = 6;
};

// The work order form ("/work_order_create").
class TicketCreatePage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email MEMBER email_ NOTIFY changed)
  Q_PROPERTY(QString question READ question WRITE setQuestion NOTIFY changed)
  Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY changed)
  Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY changed)
  Q_PROPERTY(bool createdDialog READ createdDialog NOTIFY changed)

 public:
  static constexpr int max_description = 600;
  TicketCreatePage(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}

  QString question() const { return question_; }
  void setQuestion(const QString& q) { question_ = q; emit changed(); }
  QString description() const { return description_; }
  void setDescription(const QString& d);
  bool submitEnabled() const { return submit_enabled_; }
  bool createdDialog() const { return created_dialog_; }

  Q_INVOKABLE void submit() { spawn(run()); }
  // "I Know" of the created dialog.
  Q_INVOKABLE void acknowledge();
  Task<bool> run();

 signals:
  void changed();

 private:
  AppRoot& root_;
  QString email_;
  QString question_;
  QString description_;
  bool submit_enabled_ = false;
  bool created_dialog_ = false;
};

// The work order list ("/work_order_list").
class TicketListPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)

 public:
  TicketListPage(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}
  QVariantList orders() const;
  Q_INVOKABLE void start() { spawn(load(false)); }
  Q_INVOKABLE void refresh() { spawn(load(true)); }
  // Pushes the detail page of the order at `index`.
  Q_INVOKABLE void open(int index);
  // The detail page's result for order `id`.
  Q_INVOKABLE void applyResult(qint64 id, const QString& status);
  Task<bool> load(bool refresh);
  // A result that arrived while no list page was there, applied after the
  // first load of this page.
  std::optional<std::pair<qint64, QString>> pendingResult;

 signals:
  void changed();

 private:
  AppRoot& root_;
  std::vector<QJsonObject> orders_;
};

// One work order with its thread ("/work_order_desc").
class TicketDetailPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap order READ order NOTIFY changed)
  Q_PROPERTY(QVariantList thread READ thread NOTIFY changed)
  Q_PROPERTY(bool closed READ closed NOTIFY changed)
  Q_PROPERTY(QString reply READ reply WRITE setReply NOTIFY changed)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)

 public:
  TicketDetailPage(AppRoot& root, QJsonObject order, QObject* parent);
  QVariantMap order() const;
  QVariantList thread() const;
  bool closed() const { return isTicketClosed(status_); }
  QString reply() const { return reply_; }
  void setReply(const QString& r);
  bool sendEnabled() const { return send_enabled_; }

  Q_INVOKABLE void start() { spawn(loadDetail()); }
  Q_INVOKABLE void reload() { spawn(reloadThread()); }
  Q_INVOKABLE void send() { spawn(sendReply()); }
  Q_INVOKABLE void close() { spawn(closeOrder()); }
  Task<bool> loadDetail();
  Task<bool> reloadThread();
  Task<bool> sendReply();
  Task<bool> closeOrder();

 signals:
  void changed();
  // The order was closed here: the list takes the new status.
  void closedWith(qint64 id, const QString& status);

 private:
  Task<bool> update(QString text, QString status);
  AppRoot& root_;
  qint64 id_ = 0;
  QString created_;
  QString title_;
  QString status_;
  QJsonArray thread_;
  QString reply_;
  bool send_enabled_ = false;
};

// Announcements, coupons and purchase records; `kind` "announcements",
// "coupons" or "records".
class CentreListPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(QVariantList expanded READ expanded NOTIFY changed)

 public:
  CentreListPage(AppRoot& root, QString kind, QObject* parent);
  QVariantList items() const;
  QVariantList expanded() const;

  Q_INVOKABLE void start() { spawn(load(false)); }
  Q_INVOKABLE void refresh() { spawn(load(true)); }
  Q_INVOKABLE void toggle(qint64 id);
  Q_INVOKABLE void redeem(qint64 id) { spawn(redeemCoupon(id)); }
  Task<bool> load(bool refresh);
  Task<bool> redeemCoupon(qint64 id);

 signals:
  void changed();

 private:
  QVariantMap couponCard(const QJsonObject& c) const;
  AppRoot& root_;
  QString kind_;
  std::vector<QJsonObject> list_;
  QList<qint64> expanded_;
};

// The agent page ("/agent"): the agent's figures.
class AgentPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap detail READ detail NOTIFY changed)

 public:
  AgentPage(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}
  QVariantMap detail() const { return detail_.toVariantMap(); }
  Q_INVOKABLE void start() { spawn(load()); }
  Task<bool> load();

 signals:
  void changed();

 private:
  AppRoot& root_;
  QJsonObject detail_;
};

std::optional<QJsonObject> readAgentDetail(const QJsonValue& value);

// What the views ask for: each page's state, owned by the page item.
class ServicePages final : public QObject {
  Q_OBJECT

 public:
  ServicePages(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}

  Q_INVOKABLE QObject* signInForm(QObject* page) { return new SignInForm(root_, page); }
  Q_INVOKABLE void deviceAccount(QObject* launchState);
  Q_INVOKABLE bool submitResolveHost(const QString& text) { return app::submitResolveHost(root_, text); }
  Q_INVOKABLE void openOfficialSite();
  Q_INVOKABLE QObject* accountDeletion(QObject* dialog) { return new AccountDeletion(root_, dialog); }
  Q_INVOKABLE QObject* accountForm(QObject* page, const QString& kind) {
    return new AccountForm(root_, kind, page);
  }
  Q_INVOKABLE QObject* store(QObject* page);
  Q_INVOKABLE QObject* specialLines(QObject* page) { return new SpecialLinesPage(root_, page); }
  Q_INVOKABLE QObject* ticketCreate(QObject* page) { return new TicketCreatePage(root_, page); }
  Q_INVOKABLE QObject* ticketList(QObject* page);
  Q_INVOKABLE QObject* ticketDetail(QObject* page, const QString& param);
  Q_INVOKABLE QObject* centreList(QObject* page, const QString& kind);
  Q_INVOKABLE QObject* agent(QObject* page);
  // The account's contact texts for the dialogs.
  Q_INVOKABLE QVariantMap contacts() const;
  Q_INVOKABLE static QString trafficText(qint64 value) { return formatTrafficAmount(value); }

 signals:
  void ticketClosed(qint64 id, const QString& status);

 private:
  AppRoot& root_;
  // The last detail page's result, for the list page shown after it.
  std::optional<std::pair<qint64, QString>> closed_;
};

}  // namespace zorvik::app
