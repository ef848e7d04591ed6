/*
 * Backs the service pages: dedicated lines, work orders, announcements, coupons, payment records
 * and the agent view. An action builds a JSON body, awaits the API call, has a reader check the
 * shape of the reply's data, then updates the page or the shared models under AppRoot and emits
 * changed(). A page or the root can be destroyed while a reply is pending, so the coroutines keep
 * root as a local reference and test QPointer guards after co_await before touching either.
 * ServicePages creates the page objects and carries the result of a closed order from the detail
 * page to the list page.
 */
#include "ui/src/service_pages.hpp"

#include "ui/src/json_text.hpp"
#include "ui/src/records.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QUrl>

namespace zorvik::app {
namespace {

// Looks texts up in the "Zorvik" context. Callers wrap their literals in QT_TRANSLATE_NOOP with
// the same context, so that the translation tools can find texts that reach translate() only as a
// variable.
QString t(const char* text) { return QCoreApplication::translate("Zorvik", text); }

// Tries the form with milliseconds first and the plain ISO form second; nothing means that neither
// fits. The result is in local time, so the date can change: 2024-01-01T20:00:00Z becomes 2
// January, 04:00, on a device at UTC+8.
std::optional<QDateTime> parseIso(const QString& text) {
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
  if (!at.isValid()) return std::nullopt;
  return at.toLocalTime();
}

bool isInt(const QJsonValue& v) {
  return v.isDouble() && v.toDouble() == static_cast<double>(static_cast<qint64>(v.toDouble()));
}

// True when the named keys are present with their type; keys that are not named are ignored.
bool hasKeys(const QJsonObject& o, std::initializer_list<const char*> ints,
             std::initializer_list<const char*> texts) {
  for (const char* k : ints) {
    if (!isInt(o.value(QLatin1String(k)))) return false;
  }
  for (const char* k : texts) {
    if (!o.value(QLatin1String(k)).isString()) return false;
  }
  return true;
}

// A list of objects with the given keys; anything but a list reads as empty.
Reader<QJsonArray> listReader(std::initializer_list<const char*> ints, std::initializer_list<const char*> texts) {
  // An initializer_list does not own its elements, and its array is gone once the calling
  // expression ends, while the returned reader is called much later. The vectors keep the key
  // pointers alive inside the lambda. The pointers themselves must be to string literals, as they
  // are in the callers here.
  std::vector<const char*> i(ints), s(texts);
  return [i, s](const QJsonValue& v) -> std::optional<QJsonArray> {
    if (!v.isArray()) return QJsonArray{};
    for (const QJsonValue& e : v.toArray()) {
      // One unfit entry refuses the whole list, so code that receives a list can read the named
      // keys without checking them again.
      if (!e.isObject()) return std::nullopt;
      const QJsonObject o = e.toObject();
      for (const char* k : i) {
        if (!isInt(o.value(QLatin1String(k)))) return std::nullopt;
      }
      for (const char* k : s) {
        if (!o.value(QLatin1String(k)).isString()) return std::nullopt;
      }
    }
    return v.toArray();
  };
}

// For replies whose data goes unused: rename and update look at the code alone.
Reader<QJsonValue> anyReader() { return Reader<QJsonValue>(readAny); }

QByteArray userBody(AppRoot& root) {
  return UserRequest{root.user().account() ? root.user().account()->uid : 0, root.ctx.globals.device}.toJson();
}

// A missing account is sent as uid 0, the same value that userBody uses.
qint64 uidOf(AppRoot& root) { return root.user().account() ? root.user().account()->uid : 0; }

QString codeText(const QString& prefix, qint64 code) { return prefix + QString::number(code); }

Reader<QJsonArray> workOrderListReader() {
  return listReader({"id"}, {"created_at", "title", "form_data", "status"});
}
Reader<QJsonArray> couponListReader() {
  return listReader({"id", "flow", "money", "time"}, {"name", "status", "validity"});
}
Reader<QJsonArray> recordListReader() {
  return listReader({"id", "uid", "money"}, {"created_at", "package_name", "status"});
}

// Asks for no integer keys. rev_user_nick_name has to be text because thread() decides from it
// whose message it is.
const auto thread_reader = [] {
  return listReader({}, {"created_at", "send_user_nick_name", "rev_user_nick_name", "content"});
};

}  // namespace

// Parts are written without leading zeros, so 5 March, 09:04:07 local time, gives "3/5 9:4:7". A
// text that cannot be parsed is returned unchanged, so the view still has something to show.
QString ticketTimeText(const QString& iso) {
  const auto at = parseIso(iso);
  if (!at) return iso;
  return QStringLiteral("%1/%2 %3:%4:%5")
      .arg(at->date().month())
      .arg(at->date().day())
      .arg(at->time().hour())
      .arg(at->time().minute())
      .arg(at->time().second());
}

// Pads month and day, so 5 March 2024 gives "2024-03-05", where shortDateText gives "2024-3-5".
// Both return an unparsable text as it came.
QString paddedDateText(const QString& iso) {
  const auto at = parseIso(iso);
  return at ? at->toString(QStringLiteral("yyyy-MM-dd")) : iso;
}

QString shortDateText(const QString& iso) {
  const auto at = parseIso(iso);
  return at ? at->toString(QStringLiteral("yyyy-M-d")) : iso;
}

// Ignores case and matches anywhere in the text: "Closed", as closeOrder sends it, counts as
// closed and "Waiting" does not.
bool isTicketClosed(const QString& status) { return status.toLower().contains(QLatin1String("closed")); }

// Asks for the keys that workOrderListReader asks for and TicketListPage::open writes, so an order
// from the list passes again after its trip through the route parameter.
std::optional<QJsonObject> readWorkOrder(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  if (!hasKeys(o, {"id"}, {"created_at", "title", "form_data", "status"})) return std::nullopt;
  return o;
}

// Dedicated lines.

SpecialLinesPage::SpecialLinesPage(AppRoot& root, QObject* parent) : OrderQuery(root, parent) {
  // The lines live in the shared model and not in this page; passing its signal on makes the view
  // read lines() again after a rename or a new catalogue.
  connect(&root.lines(), &LineListModel::changed, this, &SpecialLinesPage::changed);
}

QVariantList SpecialLinesPage::lines() const {
  QVariantList out;
  const QString language = platformLanguage();
  for (const SpecialLine& l : root_.lines().specialLines()) {
    // A line can be renewed in its last 30 days: remain 30 gives true, 31 gives false.
    out.append(QVariantMap{{QStringLiteral("id"), l.id},
                           {QStringLiteral("node_name"), l.node_name},
                           {QStringLiteral("package_name"), l.package_name},
                           {QStringLiteral("addr"), l.addr},
                           {QStringLiteral("remain"), l.remain},
                           {QStringLiteral("countryName"), countryNameOf(l.country, language)},
                           {QStringLiteral("bandwidthText"), formatTrafficAmount(l.bandwidth)},
                           {QStringLiteral("renewable"), l.remain < 31}});
  }
  return out;
}

bool SpecialLinesPage::submitRemark(qint64 lineId) {
  if (remark_.isEmpty()) {
    root_.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Input Null")));
    return false;
  }
  // The text is passed by value, so the coroutine owns its copy and edits to remark_ during the
  // call do not change what is sent or stored.
  spawn(rename(lineId, remark_));
  return true;
}

// After the await this uses only its parameters and root, never a member of the page, so it
// finishes properly when the page has been closed meanwhile. That is why root is the only thing
// guarded.
Task<bool> SpecialLinesPage::rename(qint64 lineId, QString text) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .add(QStringLiteral("special_id"), lineId)
                              .add(QStringLiteral("node_name"), text)
                              .text();
  ApiClient client(root.ctx);
  auto reply = co_await apiPut<QJsonValue>(client, QStringLiteral("/api_v2/update_special_name"), body,
                                           anyReader());
  if (!rootAlive) co_return false;
  // A missing reply and a refusal by the service end the same way, and the local name stays as it
  // was.
  if (!reply || reply->code != 0) {
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  // The new name is put straight into the shared model, which saves fetching the catalogue again.
  root.lines().renameSpecialLine(lineId, text);
  root.notices().showSuccess(t(QT_TRANSLATE_NOOP("Zorvik", "Submit Success")));
  co_return true;
}

void SpecialLinesPage::renew(qint64 lineId) {
  if (!root_.user().account()) return;
  // The service gets a month count from 1 to 12 whatever the field holds: 0 is sent as 1 and 15 as
  // 12.
  spawn(renewCheckout(root_.user().account()->uid, std::clamp(month_count_, 1, 12), lineId));
}

// Asks for a checkout, opens its payment page and starts the order query that waits for the
// payment. The query belongs to this page, so the page is guarded besides root.
Task<bool> SpecialLinesPage::renewCheckout(qint64 uid, int months, qint64 lineId) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<SpecialLinesPage> self(this);
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uid)
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .add(QStringLiteral("node_id"), lineId)
                              .add(QStringLiteral("month"), months)
                              .add(QStringLiteral("platform"), QStringLiteral("stripe"))
                              .text();
  auto reply = co_await apiPost<CheckoutResult>(root.ctx, QStringLiteral("/api_v2/speical_node_renew"), body,
                                                Reader<CheckoutResult>(CheckoutResult::fromJson));
  if (!rootAlive) co_return false;
  // A failed call and a checkout whose payment address paymentUrlOf refuses share one notice; the
  // log line tells them apart. reply is tested first in both expressions, because error() applies
  // only without a value.
  if (!reply || (reply->code == 0 && reply->data && self && !paymentUrlOf(*reply->data))) {
    logDebug(QStringLiteral("checkout err:") + (reply ? QStringLiteral("payment address refused")
                                                      : toString(reply.error())));
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  // Past this point both the data and the page are there, which the two calls below depend on.
  if (reply->code != 0 || !reply->data || !self) {
    root.notices().showError(codeText(QStringLiteral("Error Code:"), reply->code));
    co_return false;
  }
  openPaymentPage(root.ctx, *reply->data);
  self->beginOrderQuery(uid, reply->data->oid);
  co_return true;
}

// Fetches the catalogue again so that the paid renewal shows in the lines.
void SpecialLinesPage::onPaid() {
  AppRoot& root = root_;
  const qint64 uid = uidOf(root);
  // The lambda captures nothing on purpose. The closure object is a temporary that dies with this
  // statement, while the coroutine runs on; captured values would die with it, but parameters are
  // kept in the coroutine's own frame. Not capturing the page also lets the refresh finish after
  // the page is closed.
  spawn([](AppRoot& root, qint64 uid) -> Task<bool> {
    QPointer<AppRoot> rootAlive(&root);
    const QByteArray body = UserRequest{uid, root.ctx.globals.device}.toJson();
    auto reply = co_await apiPost<NodeCatalog>(root.ctx, QStringLiteral("/api_v2/node_list_chain_style"), body,
                                               Reader<NodeCatalog>(NodeCatalog::fromJson));
    if (!rootAlive) co_return false;
    if (!reply || reply->code != 0 || !reply->data) co_return false;
    root.lines().setCatalog(*reply->data);
    co_return true;
  }(root, uid));
}

// Work orders.

void TicketCreatePage::setDescription(const QString& d) {
  description_ = d.left(max_description);
  // Turns submitting on once both the question and the description have text. Clearing the
  // description afterwards does not turn it off here.
  if (!submit_enabled_ && !question_.isEmpty() && !description_.isEmpty()) submit_enabled_ = true;
  emit changed();
}

void TicketCreatePage::acknowledge() {
  created_dialog_ = false;
  emit changed();
  // go() replaces the whole stack, so the sent form is no longer below the list and cannot be
  // reached by going back.
  root_.router().go(QStringLiteral("/work_order_list"));
}

// Sends the form, shows the outcome, and on success raises the dialog that acknowledge() later
// closes. The fields are copied into the body before the first await, so later edits do not reach
// this request.
Task<bool> TicketCreatePage::run() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<TicketCreatePage> self(this);
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Submitting")), false);
  const QByteArray form = OrderedJson()
                              .add(QStringLiteral("title"), question_)
                              .add(QStringLiteral("form_data"), description_)
                              .add(QStringLiteral("email"), email_)
                              .add(QStringLiteral("photo"), QString())
                              .text();
  // The form is already JSON text, so it goes in with addRaw as a nested object; add() is for
  // values.
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .addRaw(QStringLiteral("work_order"), form)
                              .text();
  // The reply must carry a whole-number wid; without it the submission does not count as answered.
  const Reader<QJsonValue> reader = [](const QJsonValue& v) -> std::optional<QJsonValue> {
    if (!v.isObject() || !isInt(v.toObject().value(QStringLiteral("wid")))) return std::nullopt;
    return v;
  };
  auto reply = co_await apiPost<QJsonValue>(root.ctx, QStringLiteral("/api_v2/create_ticket"), body, reader);
  if (!rootAlive) co_return false;
  // Both cases only take the loading notice down: without a reply there is no code to show, and
  // without the page there is no form to return to.
  if (!reply || !self) {
    root.notices().close();
    co_return false;
  }
  if (reply->code != 0) {
    root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Submit Work Order Failed")) +
                                   codeText(QStringLiteral(",Error Code:"), reply->code),
                               true, QStringLiteral("error"));
    co_return false;
  }
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Submit Success")), false);
  // Keeps the success notice up for the delay. Root and page can each go during the wait, so both
  // are tested again, root first because the notice has to be closed even when the page is gone.
  // self.data() is not null here, since self was tested above with no await in between.
  co_await GuardedDelay{1000, self.data()};
  if (!rootAlive) co_return false;
  root.notices().close();
  if (!self) co_return true;
  self->created_dialog_ = true;
  emit self->changed();
  co_return true;
}

QVariantList TicketListPage::orders() const {
  QVariantList out;
  for (const auto& o : orders_) {
    QVariantMap m = o.toVariantMap();
    m.insert(QStringLiteral("timeText"), ticketTimeText(o.value(QStringLiteral("created_at")).toString()));
    out.append(m);
  }
  return out;
}

// Serves the first load and pull-to-refresh. With refresh the loading notice is shown here and
// closed as soon as the reply is in, before the page is tested, so that leaving the page does not
// leave the notice up. The two modes also report a refusal differently.
Task<bool> TicketListPage::load(bool refresh) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<TicketListPage> self(this);
  if (refresh) root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
  // Readers are named: a temporary inside co_await is destroyed twice by GCC 12.
  const Reader<QJsonArray> reader = workOrderListReader();
  if (!rootAlive) co_return false;
  auto reply = co_await apiPost<QJsonArray>(root.ctx, QStringLiteral("/api_v2/list_order"), userBody(root),
                                            reader);
  if (!rootAlive) co_return false;
  if (refresh) root.notices().close();
  if (!self) co_return false;
  if (!reply) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Loading Failed! pull to retry!")), 1000);
    co_return false;
  }
  if (reply->code != 0 || !reply->data) {
    if (refresh) {
      root.notices().showError(codeText(QStringLiteral("Error Code:"), reply->code));
    } else {
      root.notices().showLoading(errorCodeText(reply->code, reply->msg.value_or(QString())), true,
                                 QStringLiteral("error"));
    }
    co_return false;
  }
  // An empty first load says so and stops. An empty refresh goes on and clears the list, so orders
  // that are gone from the service disappear.
  if (!refresh && reply->data->isEmpty()) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "No Record")));
    co_return true;
  }
  self->orders_.clear();
  for (const QJsonValue& v : *reply->data) self->orders_.push_back(v.toObject());
  emit self->changed();
  // A result handed over by ServicePages::ticketList is applied after the list is filled, because
  // before that there is no row to match. exchange() empties it first, so a later load does not
  // apply it again.
  if (auto result = std::exchange(self->pendingResult, std::nullopt)) self->applyResult(result->first, result->second);
  co_return true;
}

// Passes the order to the detail route inside the location itself. form_data is included although
// TicketDetailPage keeps no copy of it, because readWorkOrder refuses an order without it. An
// index outside the list is ignored.
void TicketListPage::open(int index) {
  if (index < 0 || index >= static_cast<int>(orders_.size())) return;
  const QJsonObject& o = orders_[index];
  const QByteArray json = OrderedJson()
                              .add(QStringLiteral("id"), o.value(QStringLiteral("id")))
                              .add(QStringLiteral("created_at"), o.value(QStringLiteral("created_at")))
                              .add(QStringLiteral("title"), o.value(QStringLiteral("title")))
                              .add(QStringLiteral("form_data"), o.value(QStringLiteral("form_data")))
                              .add(QStringLiteral("status"), o.value(QStringLiteral("status")))
                              .text();
  root_.router().push(Router::locationWith(QStringLiteral("/work_order_desc"),
                                           {{QStringLiteral("param"), base64OfUtf8(json)}}));
}

// Sets the new status on the matching order and emits only when something changed, so an id that
// is not in the list or a status already shown causes no redraw.
void TicketListPage::applyResult(qint64 id, const QString& status) {
  bool changed_any = false;
  for (auto& o : orders_) {
    if (o.value(QStringLiteral("id")).toInteger() == id && o.value(QStringLiteral("status")).toString() != status) {
      o.insert(QStringLiteral("status"), status);
      changed_any = true;
    }
  }
  if (changed_any) emit changed();
}

// Expects an order that readWorkOrder has accepted, as the factory passes it; a missing key would
// silently read as 0 or an empty text.
TicketDetailPage::TicketDetailPage(AppRoot& root, QJsonObject order, QObject* parent)
    : QObject(parent), root_(root), id_(order.value(QStringLiteral("id")).toInteger()),
      created_(order.value(QStringLiteral("created_at")).toString()),
      title_(order.value(QStringLiteral("title")).toString()),
      status_(order.value(QStringLiteral("status")).toString()) {}

QVariantMap TicketDetailPage::order() const {
  return {{QStringLiteral("id"), id_},
          {QStringLiteral("timeText"), ticketTimeText(created_)},
          {QStringLiteral("title"), title_},
          {QStringLiteral("status"), status_}};
}

QVariantList TicketDetailPage::thread() const {
  QVariantList out;
  for (const QJsonValue& v : thread_) {
    const QJsonObject m = v.toObject();
    // A message is the user's own when its receiver is "admin_api", so the receiver's name is
    // compared and not the sender's.
    out.append(QVariantMap{{QStringLiteral("own"), m.value(QStringLiteral("rev_user_nick_name")).toString() ==
                                                       QLatin1String("admin_api")},
                           {QStringLiteral("timeText"), ticketTimeText(m.value(QStringLiteral("created_at")).toString())},
                           {QStringLiteral("content"), m.value(QStringLiteral("content")).toString()}});
  }
  return out;
}

void TicketDetailPage::setReply(const QString& r) {
  // Replies share the length limit of a new order's description. The button turns on with the
  // first text and goes off again in sendReply.
  reply_ = r.left(TicketCreatePage::max_description);
  if (!send_enabled_ && !reply_.isEmpty()) send_enabled_ = true;
  emit changed();
}

Task<bool> TicketDetailPage::loadDetail() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<TicketDetailPage> self(this);
  root.notices().showLoading(QStringLiteral("loading"), false);
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .add(QStringLiteral("id"), id_)
                              .text();
  const auto thread = thread_reader();
  // The thread arrives under form_date. A missing or null one becomes an empty list, so the code
  // after the call can take toArray() as it is. The separate isArray() test is needed because the
  // thread reader takes anything but a list as empty and would let an object or a text pass.
  const Reader<QJsonObject> reader = [thread](const QJsonValue& v) -> std::optional<QJsonObject> {
    if (!v.isObject()) return std::nullopt;
    QJsonObject o = v.toObject();
    if (!hasKeys(o, {"w_id"}, {"create_date", "status", "title"})) return std::nullopt;
    const QJsonValue list = o.value(QStringLiteral("form_date"));
    if (list.isUndefined() || list.isNull()) {
      o.insert(QStringLiteral("form_date"), QJsonArray{});
    } else if (!list.isArray() || !thread(list)) {
      return std::nullopt;
    }
    return o;
  };
  auto reply = co_await apiPost<QJsonObject>(root.ctx, QStringLiteral("/api_v2/info_order"), body, reader);
  if (!rootAlive) co_return false;
  // Closed before the page is tested, so the notice does not outlive a page that was left during
  // the call.
  root.notices().close();
  if (!reply || !self) co_return false;
  if (reply->code != 0) {
    root.notices().showError(codeText(QStringLiteral("Error Code:"), reply->code));
    co_return false;
  }
  // An accepted reply without data leaves the status and thread that are on show.
  if (!reply->data) co_return true;
  self->status_ = reply->data->value(QStringLiteral("status")).toString();
  self->thread_ = reply->data->value(QStringLiteral("form_date")).toArray();
  emit self->changed();
  co_return true;
}

// Fetches only the messages, after a reply was sent; status_ has already been set by update.
Task<bool> TicketDetailPage::reloadThread() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<TicketDetailPage> self(this);
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .add(QStringLiteral("wid"), id_)
                              .text();
  const Reader<QJsonArray> reader = thread_reader();
  auto reply = co_await apiPost<QJsonArray>(root.ctx, QStringLiteral("/api_v2/order_message"), body, reader);
  if (!rootAlive) co_return false;
  root.notices().close();
  if (!self) co_return false;
  if (!reply || reply->code != 0 || !reply->data) {
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  // An empty list leaves the thread on show. The reader also gives an empty list for data that is
  // no list, so such a reply does not wipe the messages.
  if (!reply->data->isEmpty()) {
    self->thread_ = *reply->data;
    emit self->changed();
  }
  co_return true;
}

// The single way to change an order, used for a reply and for closing. The texts come by value
// because they are still needed after the await, when the caller's field may have changed. status_
// follows only after the service has answered with code 0.
Task<bool> TicketDetailPage::update(QString text, QString status) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<TicketDetailPage> self(this);
  const QByteArray change = OrderedJson()
                                .add(QStringLiteral("id"), id_)
                                .add(QStringLiteral("form_data"), text)
                                .add(QStringLiteral("status"), status)
                                .text();
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .addRaw(QStringLiteral("update_work"), change)
                              .text();
  ApiClient client(root.ctx);
  auto reply = co_await apiPut<QJsonValue>(client, QStringLiteral("/api_v2/update_order"), body, anyReader());
  if (!rootAlive) co_return false;
  if (!self) co_return false;
  if (!reply) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  if (reply->code != 0) {
    root.notices().showError(codeText(QStringLiteral("Error Code:"), reply->code));
    co_return false;
  }
  self->status_ = status;
  emit self->changed();
  co_return true;
}

// Sends the text with the status "Waiting". The field and its button are reset on either outcome;
// the thread is fetched again only on success, to bring in the new message. The page is tested
// again before its members are touched.
Task<bool> TicketDetailPage::sendReply() {
  QPointer<TicketDetailPage> self(this);
  const bool ok = co_await update(reply_, QStringLiteral("Waiting"));
  if (!self) co_return ok;
  self->reply_.clear();
  self->send_enabled_ = false;
  emit self->changed();
  if (ok) co_await self->reloadThread();
  co_return ok;
}

Task<bool> TicketDetailPage::closeOrder() {
  QPointer<TicketDetailPage> self(this);
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  const bool ok = co_await update(QStringLiteral("Close"), QStringLiteral("Closed"));
  if (!rootAlive) co_return false;
  if (!ok || !self) co_return ok;
  // Announced before the pop, since the page may be destroyed with its stack entry. ServicePages
  // picks this up and passes it to the order list.
  emit self->closedWith(self->id_, QStringLiteral("Closed"));
  // With nothing below it, as when the detail page is the only entry, the page stays open.
  if (root.router().canPop()) root.router().pop();
  co_return true;
}

// Announcements, coupons and records.

CentreListPage::CentreListPage(AppRoot& root, QString kind, QObject* parent)
    : QObject(parent), root_(root), kind_(std::move(kind)) {
  // Announcements live in a model shared through root, so this kind follows the model's signal;
  // the other kinds keep their rows in list_ and emit changed() themselves.
  if (kind_ == QLatin1String("announcements")) {
    connect(&root.announcements(), &AnnouncementModel::changed, this, &CentreListPage::changed);
  }
}

// Adds display texts to the coupon's own keys. The label is chosen by how the status begins,
// ignoring case: "open" gives Pending, "close" and "closed" give Used, "over" gives invalid, and
// another status is shown as it is.
QVariantMap CentreListPage::couponCard(const QJsonObject& c) const {
  QVariantMap m = c.toVariantMap();
  const QString status = c.value(QStringLiteral("status")).toString();
  const QString lower = status.toLower();
  QString label = status;
  if (lower.startsWith(QLatin1String("open"))) {
    label = t(QT_TRANSLATE_NOOP("Zorvik", "Pending"));
  } else if (lower.startsWith(QLatin1String("close"))) {
    label = t(QT_TRANSLATE_NOOP("Zorvik", "Used"));
  } else if (lower.startsWith(QLatin1String("over"))) {
    label = t(QT_TRANSLATE_NOOP("Zorvik", "invalid"));
  }
  m.insert(QStringLiteral("open"), lower.startsWith(QLatin1String("open")));
  m.insert(QStringLiteral("label"), label);
  const qint64 money = c.value(QStringLiteral("money")).toInteger();
  // A coupon without money gets an empty text, so the view shows no price for it.
  m.insert(QStringLiteral("moneyText"), money >= 1 ? QStringLiteral(" ") + decimalPrice(money) : QString());
  m.insert(QStringLiteral("trafficText"), formatTrafficAmount(c.value(QStringLiteral("flow")).toInteger()));
  const auto validity = parseIso(c.value(QStringLiteral("validity")).toString());
  // Unlike the date helpers above, an unparsable validity gives an empty text and not the raw one.
  m.insert(QStringLiteral("expiry"), validity ? validity->toString(QStringLiteral("yyyy-M-d")) : QString());
  return m;
}

QVariantList CentreListPage::items() const {
  QVariantList out;
  if (kind_ == QLatin1String("announcements")) {
    int position = 1;
    for (const QVariant& v : root_.announcements().items()) {
      QVariantMap m = v.toMap();
      // Positions are counted from 1 in the model's order.
      m.insert(QStringLiteral("position"), position++);
      m.insert(QStringLiteral("dateText"), paddedDateText(m.value(QStringLiteral("created_at")).toString()));
      out.append(m);
    }
    return out;
  }
  for (const auto& o : list_) {
    if (kind_ == QLatin1String("coupons")) {
      out.append(couponCard(o));
    } else {
      QVariantMap m = o.toVariantMap();
      m.insert(QStringLiteral("priceText"),
               QString::number(o.value(QStringLiteral("money")).toInteger() / 100) + QStringLiteral(".00"));
      m.insert(QStringLiteral("dateText"), shortDateText(o.value(QStringLiteral("created_at")).toString()));
      // The two ids are joined as text, not added: uid 7 and id 12 give "712".
      m.insert(QStringLiteral("number"), QString::number(o.value(QStringLiteral("uid")).toInteger()) +
                                             QString::number(o.value(QStringLiteral("id")).toInteger()));
      out.append(m);
    }
  }
  return out;
}

QVariantList CentreListPage::expanded() const {
  QVariantList out;
  for (qint64 id : expanded_) out.append(id);
  return out;
}

// Removes the id when it is in the list and appends it otherwise: from 4 and 9, toggling 4 leaves
// 9, and toggling it again gives 9, 4.
void CentreListPage::toggle(qint64 id) {
  if (expanded_.contains(id)) {
    expanded_.removeAll(id);
  } else {
    expanded_.append(id);
  }
  emit changed();
}

// Handles the three kinds. Announcements go to the shared model and treat a refresh differently
// from a first load; coupons and records share the lower half, fill list_, and take no notice of
// refresh.
Task<bool> CentreListPage::load(bool refresh) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<CentreListPage> self(this);
  const QString kind = kind_;
  if (kind == QLatin1String("announcements")) {
    if (refresh) root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
    const Reader<QJsonArray> reader = [](const QJsonValue& v) -> std::optional<QJsonArray> {
                                                if (!v.isArray()) return QJsonArray{};
                                                QJsonArray out;
                                                for (const QJsonValue& e : v.toArray()) {
                                                  if (!e.isObject()) return std::nullopt;
                                                  QJsonObject o = e.toObject();
                                                  if (!hasKeys(o, {"id"}, {"title", "content", "created_at"})) {
                                                    return std::nullopt;
                                                  }
                                                  const QJsonValue sort = o.value(QStringLiteral("sort"));
                                                  // A missing sort is filled in as 0, so that entries
                                                  // have the key when they reach the model. A null or
                                                  // a text is not missing and refuses the list.
                                                  if (sort.isUndefined()) o.insert(QStringLiteral("sort"), 0);
                                                  else if (!isInt(sort)) return std::nullopt;
                                                  out.append(o);
                                                }
                                                return out;
                                              };
    auto reply = co_await apiPost<QJsonArray>(root.ctx, QStringLiteral("/api_v2/announcements"), userBody(root),
                                              reader);
    if (!rootAlive) co_return false;
    // Stored before the page is tested, because the model belongs to root: the answer is kept even
    // when the page was closed during the call. The model's signal then reaches open pages, so
    // nothing is emitted here.
    if (reply && reply->code == 0 && reply->data) root.announcements().setItems(reply->data->toVariantList());
    if (refresh) root.notices().close();
    if (!self) co_return false;
    if (!reply) {
      root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Loading Failed! pull to retry!")), 1000);
      co_return false;
    }
    // After a refresh only a refusal is reported; the notice about an empty list is for the first
    // load.
    if (refresh) {
      if (reply->code != 0) root.notices().showError(codeText(QStringLiteral("Error Code:"), reply->code));
    } else if (reply->code != 0 || !reply->data) {
      root.notices().showLoading(errorCodeText(reply->code, reply->msg.value_or(QString())), true,
                                 QStringLiteral("error"));
    } else if (reply->data->isEmpty()) {
      root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "No Announcements")));
    }
    co_return reply->code == 0;
  }
  const bool coupons = kind == QLatin1String("coupons");
  root.notices().showLoading(QStringLiteral("loading"), false);
  // Any kind other than "announcements" and "coupons" is read as payment records.
  const Reader<QJsonArray> reader = coupons ? couponListReader() : recordListReader();
  auto reply = co_await apiPost<QJsonArray>(
      root.ctx, coupons ? QStringLiteral("/api_v2/coupons_list") : QStringLiteral("/api_v2/order_list"),
      userBody(root), reader);
  if (!rootAlive) co_return false;
  root.notices().close();
  if (!self) co_return false;
  if (!reply) {
    if (coupons) {
      root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")), true, QStringLiteral("error"));
    } else {
      root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    }
    co_return false;
  }
  if (reply->code != 0 || !reply->data) {
    if (coupons) {
      root.notices().showLoading(codeText(QStringLiteral("Error Code :"), reply->code), true, QStringLiteral("error"));
    } else {
      root.notices().showError(codeText(QStringLiteral("Error Code :"), reply->code));
    }
    co_return false;
  }
  if (reply->data->isEmpty()) co_return true;
  std::vector<QJsonObject> list;
  for (const QJsonValue& v : *reply->data) list.push_back(v.toObject());
  if (coupons) {
    // Coupons whose status begins with "open" come first.
    std::stable_partition(list.begin(), list.end(), [](const QJsonObject& o) {
      // Being stable, the partition keeps the service's order within both groups.
      return o.value(QStringLiteral("status")).toString().startsWith(QLatin1String("open"));
    });
  }
  self->list_ = std::move(list);
  emit self->changed();
  co_return true;
}

// Redeems one coupon. The reply carries the account record, which replaces the one held by root,
// so figures such as flow are current without another request.
Task<bool> CentreListPage::redeemCoupon(qint64 id) {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<CentreListPage> self(this);
  root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")), false);
  const QByteArray body = OrderedJson()
                              .add(QStringLiteral("id"), id)
                              .add(QStringLiteral("uid"), uidOf(root))
                              .addRaw(QStringLiteral("device_info"), root.ctx.globals.device.toJson())
                              .text();
  ApiClient client(root.ctx);
  auto reply = co_await apiPut<UserAccount>(client, QStringLiteral("/api_v2/coupons"), body,
                                            Reader<UserAccount>(UserAccount::fromJson));
  // The order matters: root is needed to close the notice, and the notice must go even when the
  // page is no longer there.
  if (!rootAlive) co_return false;
  root.notices().close();
  if (!self) co_return false;
  if (!reply) {
    root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")), true);
    co_return false;
  }
  if (reply->code == 0 && reply->data) {
    root.user().setUser(*reply->data);
    root.notices().showSuccess(t(QT_TRANSLATE_NOOP("Zorvik", "Convert Success")));
    for (auto& c : self->list_) {
      // Marks the coupon locally, so couponCard labels it Used at once without loading the list
      // again.
      if (c.value(QStringLiteral("id")).toInteger() == id) c.insert(QStringLiteral("status"), QStringLiteral("close"));
    }
    emit self->changed();
    co_return true;
  }
  // This code gets its own text; other refusals show their number.
  if (reply->code == 1026) {
    root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "invalid")), true);
  } else if (reply->code != 0) {
    root.notices().showLoading(codeText(QStringLiteral("Error Code :"), reply->code), true);
  }
  co_return false;
}

// The agent page.

std::optional<QJsonObject> readAgentDetail(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  QJsonObject o = value.toObject();
  const QJsonValue over = o.value(QStringLiteral("over_view"));
  if (!over.isObject() ||
      !hasKeys(over.toObject(), {"uid", "slave_count", "vip_count", "pending_money", "scale", "settle_type"}, {})) {
    return std::nullopt;
  }
  for (const char* period : {"today", "month"}) {
    const QJsonValue p = o.value(QLatin1String(period));
    if (!p.isObject() || !hasKeys(p.toObject(), {"new_slave", "order", "money"}, {})) return std::nullopt;
  }
  const QJsonValue reports = o.value(QStringLiteral("reports"));
  // A missing reports key becomes an empty list, so readers of the detail can rely on it. Null is
  // not the same as missing here and refuses the reply.
  if (reports.isUndefined()) {
    o.insert(QStringLiteral("reports"), QJsonArray{});
  } else if (!reports.isArray()) {
    return std::nullopt;
  } else {
    // The check is strict for each report, settle included: one unfit entry refuses the whole
    // detail and not just that row.
    for (const QJsonValue& r : reports.toArray()) {
      if (!r.isObject() || !hasKeys(r.toObject(), {"id", "uid", "new_slave", "total_slave", "money"}, {"record_date"}) ||
          !r.toObject().value(QStringLiteral("settle")).isBool()) {
        return std::nullopt;
      }
    }
  }
  return o;
}

// A failure of any kind just closes the notice and leaves the former detail_ in place; the caller
// learns of it from the false result.
Task<bool> AgentPage::load() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<AgentPage> self(this);
  root.notices().showLoading(QStringLiteral("loading"), false);
  auto reply = co_await apiPost<QJsonObject>(root.ctx, QStringLiteral("/api_v2/agent_detail"), userBody(root),
                                             Reader<QJsonObject>(readAgentDetail));
  if (!rootAlive) co_return false;
  root.notices().close();
  if (!self || !reply || reply->code != 0 || !reply->data) co_return false;
  self->detail_ = *reply->data;
  emit self->changed();
  co_return true;
}

// The factory.

void ServicePages::deviceAccount(QObject* launchState) {
  // qobject_cast gives null for an object of another class, and the QPointer turns null if the
  // object is destroyed while the coroutine runs, so the callee can test for both in one way.
  spawn(runDeviceAccount(root_, QPointer<LaunchState>(qobject_cast<LaunchState*>(launchState))));
}

void ServicePages::openOfficialSite() {
  const QUrl url(root_.ctx.globals.officialSite);
  // Opens web addresses only. An empty setting, another scheme such as "file", or a platform
  // without a launcher does nothing.
  if (root_.ctx.plugins.url_launcher != nullptr && url.isValid() &&
      (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
    root_.ctx.plugins.url_launcher->open(url);
  }
}

QObject* ServicePages::store(QObject* page) {
  // The page is passed as the QObject parent, so Qt deletes the new object together with it.
  auto* s = new StorePage(root_, page);
  spawn(s->runFirstLoad());
  return s;
}

QObject* ServicePages::ticketList(QObject* page) {
  auto* list = new TicketListPage(root_, page);
  connect(this, &ServicePages::ticketClosed, list, &TicketListPage::applyResult);
  // An open list page takes a closed order's result through ticketClosed; a
  // list page made after the close takes it once its load is done.
  list->pendingResult = std::exchange(closed_, std::nullopt);
  list->start();
  return list;
}

// Undoes what TicketListPage::open packed: Base64 to JSON, then the key check. A parameter that
// fails either step gives nullptr, so the caller must expect to get no object.
QObject* ServicePages::ticketDetail(QObject* page, const QString& param) {
  const auto doc = decodeParam(param);
  const auto order = doc ? readWorkOrder(*doc) : std::nullopt;
  if (!order) return nullptr;
  auto* detail = new TicketDetailPage(root_, *order, page);
  // Keeps the result for a list page made later and also announces it to list pages that are open
  // now. With this as the context object, Qt drops the connection if the factory is destroyed
  // first. It is made before start(), so it is in place whatever the page does next.
  connect(detail, &TicketDetailPage::closedWith, this, [this](qint64 id, const QString& status) {
    closed_ = std::make_pair(id, status);
    emit ticketClosed(id, status);
  });
  detail->start();
  return detail;
}

// The kind decides which reply is requested and how items() shapes the rows; it is fixed for the
// life of the object.
QObject* ServicePages::centreList(QObject* page, const QString& kind) {
  auto* list = new CentreListPage(root_, kind, page);
  list->start();
  return list;
}

QObject* ServicePages::agent(QObject* page) {
  auto* a = new AgentPage(root_, page);
  a->start();
  return a;
}

QVariantMap ServicePages::contacts() const {
  const auto& sys = root_.settings().appInfo.sys;
  return {{QStringLiteral("email"), sys.email}, {QStringLiteral("telegram"), sys.telegram}};
}

}  // namespace zorvik::app
