/*
 * Turns the service's plan catalogue into store cards, starts purchases and follows each order
 * until it is settled. A catalogue reply is checked once by readPackageCatalog and kept in the
 * root's settings, and cards and purchases are both read from that copy, so a card's index must be
 * its position in the stored list. A purchase runs from buy, in some cases through a dialog, to
 * checkout, which opens the payment page and hands the order to the PaymentWatchModel. That model
 * polls in a single loop and emits changed, from which OrderQuery tells a payment from a dropped
 * order by comparing paid counts. The coroutines hold QPointers and test them after a suspension,
 * because the page, root or model may be gone by then.
 */
#include "ui/src/store.hpp"

#include "ui/src/app_prefs.hpp"
#include "ui/src/json_text.hpp"
#include "ui/src/records.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QLocale>

#include <cstdlib>

namespace zorvik::app {
namespace {

// Looks a text up at run time in the "Zorvik" context. Callers wrap the literal in
// QT_TRANSLATE_NOOP with the same context, since the translation tools cannot collect a text from
// a plain pointer argument.
QString t(const char* text) { return QCoreApplication::translate("Zorvik", text); }

// One row of the name table. The names are UTF-8 and must be read with fromUtf8; the code is
// compared exactly, so "US" or "gb" finds no row.
struct CountryRow {
  const char* code;
  const char* zh;
  const char* en;
};

// Lower-case two-letter codes in table order. The United Kingdom is "uk".
const CountryRow country_rows[] = {
    {"ad", "安道尔", "Andorra"}, {"ae", "阿联酋", "United Arab Emirates"}, {"al", "阿尔巴尼亚", "Albania"},
    {"am", "亚美尼亚", "Armenia"}, {"ar", "阿根廷", "Argentina"}, {"at", "奥地利", "Austria"},
    {"au", "澳大利亚", "Australia"}, {"az", "阿塞拜疆", "Azerbaijan"},
    {"ba", "波黑", "Bosnia and Herzegovina"}, {"bd", "孟加拉", "Bangladesh"}, {"be", "比利时", "Belgium"},
    {"bg", "保加利亚", "Bulgaria"}, {"bh", "巴林", "Bahrain"}, {"bo", "玻利维亚", "Bolivia"},
    {"br", "巴西", "Brazil"}, {"by", "白俄罗斯", "Belarus"}, {"ca", "加拿大", "Canada"},
    {"cf", "中非", "Central African Republic"}, {"cg", "刚果", "Congo"}, {"ch", "瑞士", "Switzerland"},
    {"cl", "智利", "Chile"}, {"cn", "中国", "China"}, {"co", "哥伦比亚", "Colombia"},
    {"cr", "哥斯达黎加", "Costa Rica"}, {"cs", "捷克", "Czech"}, {"cu", "古巴", "Cuba"},
    {"cy", "塞浦路斯", "Cyprus"}, {"cz", "捷克", "Czech Republic"}, {"de", "德国", "Germany"},
    {"dk", "丹麦", "Denmark"}, {"do", "多米尼加", "Dominican Republic"}, {"dz", "阿尔及利亚", "Algeria"},
    {"ec", "厄瓜多尔", "Ecuador"}, {"ee", "爱沙尼亚", "Estonia"}, {"eg", "埃及", "Egypt"},
    {"es", "西班牙", "Spain"}, {"fi", "芬兰", "Finland"}, {"fr", "法国", "France"},
    {"uk", "英国", "United Kingdom"}, {"ge", "格鲁吉亚", "Georgia"}, {"gr", "希腊", "Greece"},
    {"gt", "危地马拉", "Guatemala"}, {"hk", "香港", "Hongkong"}, {"hr", "克罗地亚", "Croatia"},
    {"hu", "匈牙利", "Hungary"}, {"id", "印度尼西亚", "Indonesia"}, {"ie", "爱尔兰", "Ireland"},
    {"il", "以色列", "Israel"}, {"in", "印度", "India"}, {"iq", "伊拉克", "Iraq"}, {"ir", "伊朗", "Iran"},
    {"is", "冰岛", "Iceland"}, {"it", "意大利", "Italy"}, {"jm", "牙买加", "Jamaica"},
    {"jo", "约旦", "Jordan"}, {"jp", "日本", "Japan"}, {"ke", "肯尼亚", "Kenya"},
    {"kg", "吉尔吉斯斯坦", "Kyrgyzstan"}, {"kh", "柬埔寨", "Cambodia"}, {"kr", "韩国", "Korea"},
    {"kw", "科威特", "Kuwait"}, {"kz", "哈萨克斯坦", "Kazakhstan"}, {"la", "老挝", "Laos"},
    {"lb", "黎巴嫩", "Lebanon"}, {"lk", "斯里兰卡", "Sri Lanka"}, {"lt", "立陶宛", "Lithuania"},
    {"lu", "卢森堡", "Luxembourg"}, {"lv", "拉脱维亚", "Latvia"}, {"ma", "摩洛哥", "Morocco"},
    {"md", "摩尔多瓦", "Moldova"}, {"me", "黑山", "Montenegro"}, {"mk", "北马其顿", "North Macedonia"},
    {"mm", "缅甸", "Myanmar"}, {"mn", "蒙古", "Mongolia"}, {"mo", "澳门", "Macao"}, {"mt", "马耳他", "Malta"},
    {"mx", "墨西哥", "Mexico"}, {"my", "马来西亚", "Malaysia"}, {"ng", "尼日利亚", "Nigeria"},
    {"nl", "荷兰", "Netherlands"}, {"no", "挪威", "Norway"}, {"np", "尼泊尔", "Nepal"},
    {"nz", "新西兰", "New Zealand"}, {"om", "阿曼", "Oman"}, {"pa", "巴拿马", "Panama"}, {"pe", "秘鲁", "Peru"},
    {"ph", "菲律宾", "Philippines"}, {"pk", "巴基斯坦", "Pakistan"}, {"pl", "波兰", "Poland"},
    {"pr", "波多黎各", "Puerto Rico"}, {"pt", "葡萄牙", "Portugal"}, {"py", "巴拉圭", "Paraguay"},
    {"qa", "卡塔尔", "Qatar"}, {"ro", "罗马尼亚", "Romania"}, {"rs", "塞尔维亚", "Serbia"},
    {"ru", "俄罗斯", "Russia"}, {"sa", "沙特阿拉伯", "Saudi Arabia"}, {"se", "瑞典", "Sweden"},
    {"sg", "新加坡", "Singapore"}, {"si", "斯洛文尼亚", "Slovenia"}, {"sk", "斯洛伐克", "Slovakia"},
    {"th", "泰国", "Thailand"}, {"tn", "突尼斯", "Tunisia"}, {"tr", "土耳其", "Turkey"},
    {"tw", "台湾省", "Taiwan"}, {"ua", "乌克兰", "Ukraine"}, {"us", "美国", "America"},
    {"uy", "乌拉圭", "Uruguay"}, {"uz", "乌兹别克斯坦", "Uzbekistan"}, {"ve", "委内瑞拉", "Venezuela"},
    {"vn", "越南", "Vietnam"}, {"za", "南非", "South Africa"},
};
// Guards against a row lost or added by accident; a deliberate change to the table must change
// this number too.
static_assert(std::size(country_rows) == 112);

bool isInt(const QJsonValue& v) {
  return v.isDouble() && v.toDouble() == static_cast<double>(static_cast<qint64>(v.toDouble()));
}

// Checks the required keys and reads "features"; nothing when one fails.
std::optional<QJsonObject> readGoods(const QJsonValue& value, std::initializer_list<const char*> ints,
                                     std::initializer_list<const char*> texts) {
  if (!value.isObject()) return std::nullopt;
  QJsonObject o = value.toObject();
  for (const char* k : ints) {
    if (!isInt(o.value(QLatin1String(k)))) return std::nullopt;
  }
  for (const char* k : texts) {
    if (!o.value(QLatin1String(k)).isString()) return std::nullopt;
  }
  // A missing or null list becomes an empty array, so readers of an accepted entry find "features"
  // present. A value that readStringList rejects fails the whole entry.
  const QJsonValue features = o.value(QStringLiteral("features"));
  if (features.isNull() || features.isUndefined()) {
    o.insert(QStringLiteral("features"), QJsonArray{});
  } else if (!readStringList(features)) {
    return std::nullopt;
  }
  // The object is returned whole, so keys that were not checked stay in the catalogue and reach
  // the cards as well.
  return o;
}

// Reads one section of the catalogue. A missing or null section is an empty list, but one bad
// entry rejects the section instead of being skipped, so positions in an accepted list match those
// in the reply.
std::optional<QJsonArray> readGoodsList(const QJsonValue& list, std::initializer_list<const char*> ints,
                                        std::initializer_list<const char*> texts) {
  if (list.isNull() || list.isUndefined()) return QJsonArray{};
  if (!list.isArray()) return std::nullopt;
  QJsonArray out;
  for (const QJsonValue& v : list.toArray()) {
    auto o = readGoods(v, ints, texts);
    if (!o) return std::nullopt;
    out.append(*o);
  }
  return out;
}

// Drops the hundredths without rounding: 1999 gives "19".
QString wholePrice(qint64 hundredths) { return QString::number(hundredths / 100); }

}  // namespace

// The two divisors fit together: 1,024,000 is 1000 times 1024, so the M branch stays below 1000.
// For example 5,120,000 gives "5G", 1,536,000 is cut to "1G", and 512,000 gives 0 in the first
// division and then "500M".
QString formatTrafficAmount(qint64 value) {
  const qint64 g = value / 1024000;
  if (g != 0) return QString::number(g) + QLatin1Char('G');
  return QString::number(value / 1024) + QLatin1Char('M');
}

// Gives the language alone, without script or territory, so a Chinese locale of any region yields
// the "zh" that countryNameOf tests for.
QString platformLanguage() { return QLocale::languageToCode(QLocale().language()); }

// Only the exact text "zh" selects Chinese; a longer tag such as "zh_CN" gets the English name.
QString countryNameOf(const QString& code, const QString& language) {
  const bool zh = language == QLatin1String("zh");
  for (const auto& row : country_rows) {
    if (code == QLatin1String(row.code)) return QString::fromUtf8(zh ? row.zh : row.en);
  }
  return zh ? QStringLiteral("未知") : QStringLiteral("Unknown");
}

QString decimalPrice(qint64 hundredths) {
  const qint64 whole = hundredths / 100;
  const qint64 cents = std::abs(hundredths % 100);
  // Integer division turns -50 into a whole part of 0, which carries no sign, so the minus is
  // added by hand and the result is "-0.5". For -150 the whole part is already -1 and needs no
  // help.
  QString sign = hundredths < 0 && whole == 0 ? QStringLiteral("-") : QString();
  if (cents == 0) return sign + QString::number(whole) + QStringLiteral(".0");
  // A trailing zero is dropped, so 1950 becomes "19.5". The last return pads to two digits, which
  // keeps 1905 as "19.05" and not "19.5".
  if (cents % 10 == 0) return sign + QString::number(whole) + QLatin1Char('.') + QString::number(cents / 10);
  return sign + QString::number(whole) + QLatin1Char('.') + QStringLiteral("%1").arg(cents, 2, 10, QLatin1Char('0'));
}

// The tests run from long to short, and both ends of the middle range belong to it: 90 and 360
// give "Quarter", 361 gives "Year", 32 gives "Month". A plan in the gap gets an empty name and
// therefore no card in StorePage::catalog.
QString vipGroupOf(qint64 period) {
  if (period > 360) return QStringLiteral("Year");
  if (period >= 90) return QStringLiteral("Quarter");
  if (period <= 32) return QStringLiteral("Month");
  return {};
}

// Accepts the reply only when all three sections pass, so a stored catalogue can be read later
// without checking types again. The result is rebuilt from those sections, and other top-level
// keys are left behind.
std::optional<QJsonValue> readPackageCatalog(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  auto vip = readGoodsList(o.value(QStringLiteral("vip_info")),
                           {"id", "node_count", "device_limit", "period", "flow", "price"},
                           {"package_name", "tag"});
  auto flow = readGoodsList(o.value(QStringLiteral("flow_info")), {"flow", "id", "price"},
                            {"package_name", "tag"});
  auto special = readGoodsList(o.value(QStringLiteral("special_info")),
                               {"id", "bandwidth", "flow", "price", "stock", "device_limit"},
                               {"package_name", "country", "tag"});
  if (!vip || !flow || !special) return std::nullopt;
  return QJsonObject{{QStringLiteral("vip_info"), *vip},
                     {QStringLiteral("flow_info"), *flow},
                     {QStringLiteral("special_info"), *special}};
}

QByteArray GoodsInfo::toJson() const {
  return OrderedJson()
      .add(QStringLiteral("gid"), gid)
      .add(QStringLiteral("price"), price)
      .add(QStringLiteral("name"), name)
      .add(QStringLiteral("count"), count)
      .add(QStringLiteral("tag"), tag)
      .text();
}

// The result is rejected when any of the four reads fails, including the one for "referer",
// although that goes through the optional reader.
std::optional<CheckoutResult> CheckoutResult::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  auto param = readText(o, QStringLiteral("param"));
  auto oid = readText(o, QStringLiteral("oid"));
  auto platform = readText(o, QStringLiteral("platform"));
  auto referer = readOptionalText(o, QStringLiteral("referer"));
  if (!param || !oid || !platform || !referer) return std::nullopt;
  return CheckoutResult{*param, *oid, *platform, *referer};
}

std::optional<QUrl> paymentUrlOf(const CheckoutResult& result) {
  // Decoding stops at the first invalid character instead of skipping it, so a damaged param
  // yields no address rather than a different one.
  auto bytes = QByteArray::fromBase64Encoding(result.param.toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  // Each byte is one character of the address.
  const QUrl url(QString::fromLatin1(*bytes), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

// Derives the address again from the result, so a caller that has not checked it still cannot open
// a refused one.
bool openPaymentPage(AppContext& ctx, const CheckoutResult& result) {
  const auto url = paymentUrlOf(result);
  if (!url) {
    logError(QStringLiteral("payment page refused"));
    return false;
  }
  // Without an in-app web view every page opens in the default browser.
  if (ctx.plugins.url_launcher == nullptr) return false;
  ctx.plugins.url_launcher->open(*url);
  return true;
}

// The order watch.

WatchClock WatchClock::system() {
  WatchClock c;
  // Milliseconds are scaled to microseconds, the unit in which deadlines and the time of the last
  // watch are kept.
  c.now_us = [] { return QDateTime::currentMSecsSinceEpoch() * 1000; };
  // The lambda captures nothing and takes its values as parameters, which a coroutine copies into
  // its own frame; captures would dangle if the lambda object went away during the sleep.
  c.sleep = [](int ms, QObject* guard) -> Task<bool> {
    co_await GuardedDelay{ms, guard};
    co_return true;
  };
  return c;
}

PaymentWatchModel::PaymentWatchModel(AppContext& ctx, std::function<void()> paid,
                                     std::function<void()> paidNotice, WatchClock clock, QObject* parent)
    : QObject(parent), ctx_(ctx), paid_(std::move(paid)), paid_notice_(std::move(paidNotice)),
      clock_(std::move(clock)) {
  // Reads the member clock_, because the parameter has already been moved from by now.
  last_watch_us_ = clock_.now_us();
}

// The pointer leads into orders_ and is valid only until the list next changes, so it must not be
// kept across a co_await.
const WatchedOrder* PaymentWatchModel::find(const QString& oid) const {
  for (const auto& o : orders_) {
    if (o.oid == oid) return &o;
  }
  return nullptr;
}

// Returning right after the erase avoids using the invalid iterator. One removal is enough,
// because watch keeps at most one entry for an order id.
bool PaymentWatchModel::removeOrder(const QString& oid) {
  for (auto it = orders_.begin(); it != orders_.end(); ++it) {
    if (it->oid == oid) {
      orders_.erase(it);
      return true;
    }
  }
  return false;
}

// Watching a known order again only moves its deadline; its place and uid stay. Either way the
// time of the last watch is renewed, which brings the polling of all orders back to the fast pace.
void PaymentWatchModel::watch(qint64 uid, const QString& oid) {
  const qint64 now = clock_.now_us();
  last_watch_us_ = now;
  const qint64 deadline = now + order_life_us;
  bool found = false;
  for (auto& o : orders_) {
    if (o.oid == oid) {
      o.deadline_us = deadline;
      found = true;
    }
  }
  if (!found) {
    // Entries are appended at the back, so the front one was added first and makes room when the
    // list is full.
    if (orders_.size() >= static_cast<size_t>(max_orders)) orders_.erase(orders_.begin());
    orders_.push_back(WatchedOrder{uid, oid, deadline});
  }
  logDebug(QStringLiteral("payment watch order:") + oid + QStringLiteral(", pending:") +
           QString::number(orders_.size()));
  // Only one loop may run. A loop already under way meets the new order in its next pass, since it
  // copies the list afresh each time.
  if (!running_) spawn(pollOrders());
}

// Emits changed only when something was removed, so calling it for an unknown order has no effect.
void PaymentWatchModel::unwatch(const QString& oid) {
  if (removeOrder(oid)) emit changed();
}

// Sleeps first and then queries each watched order, until none is left. The pace depends on the
// time since the last watch call, not on the age of a single order. After each suspension
// everything goes through self, because the model may have been destroyed meanwhile.
Task<bool> PaymentWatchModel::pollOrders() {
  running_ = true;
  QPointer<PaymentWatchModel> self(this);
  while (self && !self->orders_.empty()) {
    const bool slow = self->clock_.now_us() - self->last_watch_us_ >= slow_after_us;
    co_await self->clock_.sleep(slow ? slow_ms : fast_ms, self.data());
    if (!self) co_return false;
    // The pass works on a copy, since orders can be added or removed while a query is suspended,
    // which would invalidate iterators into orders_.
    const std::vector<WatchedOrder> pass = self->orders_;
    for (const auto& order : pass) {
      // Tested for each order, because both the previous query and the slots run by changed may
      // have ended the model's life.
      if (!self) co_return false;
      // Skips an order that was removed after the copy was made.
      if (self->find(order.oid) == nullptr) continue;
      // The copied deadline is a cheap first test, and the live one decides. If the copy says 100,
      // a new watch has moved the order to 400 and the clock shows 150, the order is not dropped
      // but queried.
      if (order.deadline_us < self->clock_.now_us()) {
        // The deadline of the order as it stands now (a new watch moves it).
        if (self->find(order.oid)->deadline_us < self->clock_.now_us()) {
          logDebug(QStringLiteral("payment order:") + order.oid + QStringLiteral(" timeout"));
          if (self->removeOrder(order.oid)) emit self->changed();
          continue;
        }
      }
      // checkOrder takes the order by value, so the pointer from find is not needed once the query
      // suspends.
      co_await self->checkOrder(*self->find(order.oid));
    }
  }
  // Lets a later watch start a new loop. No suspension lies between the final empty test and this
  // reset, so no order can be added in between and find the flag still set.
  if (self) self->running_ = false;
  co_return true;
}

// Asks the service once for the state of one order. True means that it was paid; false covers a
// failed query, an order still open and one that ended unpaid.
Task<bool> PaymentWatchModel::checkOrder(WatchedOrder order) {
  QPointer<PaymentWatchModel> self(this);
  AppContext& ctx = ctx_;
  const OrderInfoRequest body{order.uid, ctx.globals.device, order.oid};
  // The "id" must be readable for the reply to count, but only the status text is passed on.
  const Reader<QString> reader = [](const QJsonValue& v) -> std::optional<QString> {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    if (!readText(o, QStringLiteral("id"))) return std::nullopt;
    return readText(o, QStringLiteral("status"));
  };
  auto reply = co_await apiPost<QString>(ctx, QStringLiteral("/api_v2/order_info"), body.toJson(), reader);
  if (!self) co_return false;
  // A failed request or an error code leaves the order in the list, so the next pass tries again
  // until the deadline.
  if (!reply) {
    logDebug(QStringLiteral("payment query order:") + order.oid + QStringLiteral(" err:") +
             toString(reply.error()));
    co_return false;
  }
  if (reply->code != 0 || !reply->data) {
    logDebug(QStringLiteral("payment query order:") + order.oid + QStringLiteral(" code:") +
             QString::number(reply->code));
    co_return false;
  }
  const QString status = *reply->data;
  // The status is compared exactly as the service spells it.
  if (status == QLatin1String("successed")) {
    logDebug(QStringLiteral("payment order:") + order.oid + QStringLiteral(" successed"));
    // The order leaves the list and the count rises before anyone is told: OrderQuery reads the
    // count when changed arrives and would otherwise take the payment for a dropped order.
    removeOrder(order.oid);
    ++paid_count_;
    if (paid_) paid_();
    if (paid_notice_) paid_notice_();
    emit changed();
    co_return true;
  }
  // These states are final, so the order is dropped with the paid count unchanged. Any other
  // status keeps it in the list for the next pass.
  if (status == QLatin1String("canceled") || status == QLatin1String("expired") ||
      status == QLatin1String("failed")) {
    logDebug(QStringLiteral("payment order:") + order.oid + QLatin1Char(' ') + status);
    unwatch(order.oid);
  }
  co_return false;
}

// The querying overlay.

OrderQuery::~OrderQuery() {
  // The model can outlive this object, so the connection is cut here; the QPointer is null when
  // the model went first.
  if (watched_) disconnect(watched_, nullptr, this, nullptr);
}

// Starts the watch and replaces the current notice with the querying overlay. The payment page is
// not opened here; checkout does that beforehand.
void OrderQuery::beginOrderQuery(qint64 uid, const QString& oid) {
  PaymentWatchModel& model = root_.payments();
  model.watch(uid, oid);
  // Connected once per object, as a second connection would run the slot twice for each signal.
  // The count is taken at the same moment, so payments made before it are not reported as new.
  if (!watched_) {
    watched_ = &model;
    seen_paid_ = model.paidCount();
    connect(&model, &PaymentWatchModel::changed, this, &OrderQuery::onPaymentWatchChanged);
  }
  root_.notices().close();
  root_.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Querying order")), true);
}

void OrderQuery::onPaymentWatchChanged() {
  if (!watched_) return;
  // An equal count means that an order was dropped without payment. The overlay stays up as long
  // as the model is still watching another order.
  if (watched_->paidCount() == seen_paid_) {
    if (!watched_->watching()) root_.notices().close();
    return;
  }
  seen_paid_ = watched_->paidCount();
  onPaid();
}

// The store page.

StorePage::StorePage(AppRoot& root, QObject* parent) : OrderQuery(root, parent) {
  // The catalogue lives in the settings, not in this page, so their signal has to be passed on for
  // the bound properties to be read again.
  connect(&root.settings(), &SettingsModel::changed, this, &StorePage::changed);
  connect(&root.user(), &UserModel::changed, this, &StorePage::changed);
}

bool StorePage::loaded() const { return root_.settings().packageCatalog.has_value(); }

QVariantMap StorePage::catalog() const {
  const auto& stored = root_.settings().packageCatalog;
  if (!stored) return {};
  const QJsonObject o = stored->toObject();
  QVariantList vip;
  QStringList groups;
  // The outer loop over the groups puts the cards in tab order, while plans within a group keep
  // the order of the reply.
  for (const char* group : {"Month", "Quarter", "Year"}) {
    for (const QJsonValue& v : o.value(QStringLiteral("vip_info")).toArray()) {
      QJsonObject plan = v.toObject();
      if (vipGroupOf(plan.value(QStringLiteral("period")).toInteger()) != QLatin1String(group)) continue;
      if (!groups.contains(QLatin1String(group))) groups.append(QLatin1String(group));
      QVariantMap card = plan.toVariantMap();
      card.insert(QStringLiteral("group"), QLatin1String(group));
      card.insert(QStringLiteral("traffic"),
                  QString::number(plan.value(QStringLiteral("flow")).toInteger() / 1024000) + QLatin1Char('G'));
      card.insert(QStringLiteral("priceText"), decimalPrice(plan.value(QStringLiteral("price")).toInteger()));
      // Grouping reorders the plans, so the index is looked up in the stored list. With periods
      // 365 and 30 in that list, the month card comes first but carries index 1, which is what
      // goodsOf needs to find the right plan. Equal entries share the first one's index, and
      // buying either is the same.
      int index = 0;
      for (const QJsonValue& w : o.value(QStringLiteral("vip_info")).toArray()) {
        if (w == v) break;
        ++index;
      }
      card.insert(QStringLiteral("index"), index);
      vip.append(card);
    }
  }
  // The other two lists are shown in stored order, so a plain counter gives the index. Unlike the
  // plan cards, these show small amounts in M and whole prices only.
  const auto cards = [&o](const char* key) {
    QVariantList out;
    int index = 0;
    for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) {
      QVariantMap card = v.toObject().toVariantMap();
      card.insert(QStringLiteral("traffic"), formatTrafficAmount(v.toObject().value(QStringLiteral("flow")).toInteger()));
      card.insert(QStringLiteral("priceText"), wholePrice(v.toObject().value(QStringLiteral("price")).toInteger()));
      card.insert(QStringLiteral("index"), index++);
      out.append(card);
    }
    return out;
  };
  const bool empty = o.value(QStringLiteral("vip_info")).toArray().isEmpty() &&
                     o.value(QStringLiteral("flow_info")).toArray().isEmpty() &&
                     o.value(QStringLiteral("special_info")).toArray().isEmpty();
  return {{QStringLiteral("vip"), vip},
          {QStringLiteral("hasVip"), !o.value(QStringLiteral("vip_info")).toArray().isEmpty()},
          {QStringLiteral("groups"), groups},
          {QStringLiteral("flow"), cards("flow_info")},
          {QStringLiteral("special"), cards("special_info")},
          {QStringLiteral("empty"), empty}};
}

namespace {

// The reader checks the catalogue, so data in the reply already has the shape the page relies on.
Task<Outcome<ApiResponse<QJsonValue>>> loadPackageList(AppContext& ctx, qint64 uid) {
  const UserRequest body{uid, ctx.globals.device};
  co_return co_await apiPost<QJsonValue>(ctx, QStringLiteral("/api_v2/package_list"), body.toJson(),
                                         Reader<QJsonValue>(readPackageCatalog));
}

}  // namespace

// Sends nothing when a catalogue is already held or no account is present. Unlike runRefresh it
// shows failures to the user.
Task<bool> StorePage::runFirstLoad() {
  AppRoot& root = root_;
  // root is a local reference, because root_ is reached through this page, which may be destroyed
  // during the request; the QPointer tells whether the root itself still exists.
  QPointer<AppRoot> rootAlive(&root);
  if (root.settings().packageCatalog || !root.user().account()) co_return false;
  QPointer<StorePage> self(this);
  auto reply = co_await loadPackageList(root.ctx, root.user().account()->uid);
  if (!rootAlive) co_return false;
  if (!self) co_return false;
  if (!reply) {
    logDebug(QStringLiteral("get goodsinfo err:") + toString(reply.error()));
    root.notices().showLoading(QStringLiteral("inner error"), true);
    co_return false;
  }
  if (reply->code != 0 || !reply->data) {
    root.notices().showError(QStringLiteral("Error Code:") + QString::number(reply->code));
    co_return false;
  }
  root.settings().packageCatalog = *reply->data;
  root.settings().notify();
  co_return true;
}

// Only locals are used after the request, so the new catalogue is stored even if the page was
// closed meanwhile. On failure the old catalogue stays, and the loading notice is closed in both
// cases.
Task<bool> StorePage::runRefresh() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  if (!root.user().account()) co_return false;
  root.notices().showLoading(QStringLiteral("loading"), false);
  auto reply = co_await loadPackageList(root.ctx, root.user().account()->uid);
  if (!rootAlive) co_return false;
  bool ok = false;
  if (reply && reply->code == 0 && reply->data) {
    root.settings().packageCatalog = *reply->data;
    root.settings().notify();
    ok = true;
  }
  root.notices().close();
  co_return ok;
}

// An ignored prompt counts as bound: ignoreBindEmail sets the stored flag that is read here.
bool StorePage::checkBindEmail() const {
  const auto& a = root_.user().account();
  if (a && !a->email.isEmpty()) return true;
  return root_.ctx.prefs.getBool(pref::bind_email, false);
}

// Any kind other than "vip" or "flow" is looked up among the special plans. An index outside the
// list, for instance from a card drawn before a refresh shortened it, gives nothing.
std::optional<GoodsInfo> StorePage::goodsOf(const QString& kind, int index) const {
  const auto& stored = root_.settings().packageCatalog;
  if (!stored) return std::nullopt;
  const QString key = kind == QLatin1String("vip")    ? QStringLiteral("vip_info")
                      : kind == QLatin1String("flow") ? QStringLiteral("flow_info")
                                                      : QStringLiteral("special_info");
  const QJsonArray list = stored->toObject().value(key).toArray();
  if (index < 0 || index >= list.size()) return std::nullopt;
  const QJsonObject o = list[index].toObject();
  return GoodsInfo{o.value(QStringLiteral("id")).toInteger(), o.value(QStringLiteral("price")).toInteger(),
                   o.value(QStringLiteral("package_name")).toString(), 1,
                   o.value(QStringLiteral("tag")).toString()};
}

// The checks run in order: extra traffic needs an account with time left, then the email prompt,
// and last the month choice for special plans. A prompt ends the call without remembering the
// goods, so the user has to tap the card again afterwards.
void StorePage::buy(const QString& kind, int index) {
  auto goods = goodsOf(kind, index);
  const auto& a = root_.user().account();
  if (!goods || !a) return;
  if (kind == QLatin1String("flow") && a->time <= 0) {
    setDialog(QStringLiteral("vipExpired"));
    return;
  }
  if (!checkBindEmail()) {
    setDialog(QStringLiteral("bindEmail"));
    return;
  }
  if (kind == QLatin1String("special")) {
    // The goods are kept as they are now, so a refresh while the dialog is open does not change
    // what is bought.
    pending_ = goods;
    month_count_ = 6;
    setDialog(QStringLiteral("months"));
    return;
  }
  spawn(checkout(a->uid, *goods));
}

// The account is looked up again, since it may have gone while the dialog was open; in that case
// the dialog just closes.
void StorePage::confirmMonths() {
  setDialog(QString());
  const auto& a = root_.user().account();
  if (!pending_ || !a) return;
  GoodsInfo goods = *pending_;
  // setMonthCount takes any number, so the limits are applied here: 1 becomes 3 and 20 becomes 12.
  goods.count = std::clamp(month_count_, 3, 12);
  spawn(checkout(a->uid, goods));
}

void StorePage::ignoreBindEmail() {
  setDialog(QString());
  root_.ctx.prefs.setBool(pref::bind_email, true);
}

// Goods are taken by value, as the coroutine outlives the call that spawned it.
Task<bool> StorePage::checkout(qint64 uid, GoodsInfo goods) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<StorePage> self(this);
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
  // Device and goods are already JSON text, so they are added raw; adding them as strings would
  // quote them.
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uid)
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .addRaw(QStringLiteral("goods_info"), goods.toJson())
                              .add(QStringLiteral("platform"), QStringLiteral("stripe"))
                              .text();
  auto reply = co_await apiPost<CheckoutResult>(root.ctx, QStringLiteral("/api_v2/checkout"), body,
                                                Reader<CheckoutResult>(CheckoutResult::fromJson));
  if (!rootAlive) co_return false;
  if (!reply) {
    logDebug(QStringLiteral("checkout err:") + toString(reply.error()));
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  if (reply->code != 0 || !reply->data || !self) {
    const qint64 code = reply->code != 0 ? reply->code : 0;
    root.notices().showError(QStringLiteral("Error Code:") + QString::number(code));
    co_return false;
  }
  // Checked before anything is opened, so that a refused address does not leave the user waiting
  // on an order that cannot be paid.
  if (!paymentUrlOf(*reply->data)) {
    // An address the app does not open: nothing is watched.
    logDebug(QStringLiteral("checkout err:payment address refused"));
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  openPaymentPage(root.ctx, *reply->data);
  // This also closes the loading notice shown at the start and puts the querying overlay in its
  // place.
  self->beginOrderQuery(uid, reply->data->oid);
  co_return true;
}

}  // namespace zorvik::app
