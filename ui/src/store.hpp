// The store: the plan catalogue and its cards, the checkout with the
// payment page, and the figures the store and the dedicated lines share
// (traffic amounts, prices, country names).
#pragma once

#include "ui/src/app_root.hpp"
#include "ui/src/task.hpp"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace zorvik::app {

// value / 1,024,000 (truncated) + "G", or when that is 0, value / 1,024 + "M".
QString formatTrafficAmount(qint64 value);
// The country's name in Chinese for language "zh", else in English;
// "未知" / "Unknown" for a code the table has not.
QString countryNameOf(const QString& code, const QString& language);
// The language code of the platform's locale ("zh", "en", ...).
QString platformLanguage();
// 2500 -> "25.0", 1999 -> "19.99": hundredths as the shortest exact decimal.
QString decimalPrice(qint64 hundredths);
// "Month", "Quarter", "Year", or "" for plans of 33 to 89 days.
QString vipGroupOf(qint64 period);

// The plan catalogue as the service sends it; nothing when a required key
// is missing or mistyped. Lists come back in reply order, null lists empty.
std::optional<QJsonValue> readPackageCatalog(const QJsonValue& value);

struct GoodsInfo {
  qint64 gid = 0;
  qint64 price = 0;
  QString name;
  qint64 count = 1;
  QString tag;
  QByteArray toJson() const;
};

struct CheckoutResult {
  QString param;
  QString oid;
  QString platform;
  QString referer;
  static std::optional<CheckoutResult> fromJson(const QJsonValue& value);
};

// Where a payment page may be opened: only an https address. Nothing for
// a param that is not Base64 or an address of any other scheme.
std::optional<QUrl> paymentUrlOf(const CheckoutResult& result);

// Opens the payment page with the app's URL launcher; false when the
// address was refused or there is no launcher.
bool openPaymentPage(AppContext& ctx, const CheckoutResult& result);

// The part that the store and the dedicated lines page share: the
// "Querying order" overlay over the watched orders.
class OrderQuery : public QObject {
  Q_OBJECT

 public:
  OrderQuery(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}
  ~OrderQuery() override;

 protected:
  // Opens the page, watches the order and shows the querying overlay.
  void beginOrderQuery(qint64 uid, const QString& oid);
  // Called when a new paid order was seen.
  virtual void onPaid() {}
  AppRoot& root_;

 private:
  void onPaymentWatchChanged();
  QPointer<PaymentWatchModel> watched_;
  int seen_paid_ = 0;
};

// The store page ("/market").
class StorePage final : public OrderQuery {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QVariantMap catalog READ catalog NOTIFY changed)
  // "", "bindEmail", "vipExpired", "months"
  Q_PROPERTY(QString dialog READ dialog WRITE setDialog NOTIFY changed)
  Q_PROPERTY(int monthCount READ monthCount WRITE setMonthCount NOTIFY changed)

 public:
  StorePage(AppRoot& root, QObject* parent);

  bool loaded() const;
  // "vip": the shown plans with "group"; "flow", "special"; each with
  // "traffic" and "priceText" as the cards write them; "groups": the
  // non-empty groups in tab order; "empty": all three lists empty.
  QVariantMap catalog() const;
  QString dialog() const { return dialog_; }
  void setDialog(const QString& d) { dialog_ = d; emit changed(); }
  int monthCount() const { return month_count_; }
  void setMonthCount(int n) { month_count_ = n; emit changed(); }

  Q_INVOKABLE void refresh() { spawn(runRefresh()); }
  // A tap on a card: kind "vip", "flow" or "special" and its index.
  Q_INVOKABLE void buy(const QString& kind, int index);
  // "Ok" of the month dialog.
  Q_INVOKABLE void confirmMonths();
  // "Ignore" of the bind prompt.
  Q_INVOKABLE void ignoreBindEmail();

  Task<bool> runFirstLoad();
  Task<bool> runRefresh();
  Task<bool> checkout(qint64 uid, GoodsInfo goods);

 signals:
  void changed();

 private:
  bool checkBindEmail() const;
  std::optional<GoodsInfo> goodsOf(const QString& kind, int index) const;
  QString dialog_;
  int month_count_ = 6;
  std::optional<GoodsInfo> pending_;
};

}  // namespace zorvik::app
