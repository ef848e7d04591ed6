/*
 * Turns location texts into pages and keeps the navigation stack. A navigation call parses its
 * text, lets the redirect change it, then edits stack_ between the begin and end calls of the page
 * model and emits changed() last, so readers of the properties see the finished stack. Page and
 * title are not stored: resolvePage works them out from the location on each read. The stack has
 * at least one entry between calls, which the accessors that use stack_.back() depend on.
 */
#include "ui/src/router.hpp"

#include "ui/src/app_globals.hpp"

#include <QUrl>

namespace zorvik::app {

// Built on first use and const from then on, so the addresses that routeOf hands out stay valid
// for the life of the program. A page name does not identify a route: "/agreement" and "/privacy"
// share DocumentPage.
const std::vector<RouteInfo>& appRoutes() {
  static const std::vector<RouteInfo> routes = {
      {QStringLiteral("/splash"), QStringLiteral("LaunchPage"), QStringLiteral("Zorvik")},
      {QStringLiteral("/login"), QStringLiteral("LoginPage"), QStringLiteral("Login")},
      {QStringLiteral("/regist"), QStringLiteral("RegisterPage"), QStringLiteral("Register")},
      {QStringLiteral("/desktop_home"), QStringLiteral("DesktopHomePage"), QStringLiteral("Home")},
      {QStringLiteral("/phone_home"), QStringLiteral("PhoneHomePage"), QStringLiteral("Home")},
      {QStringLiteral("/lines_page"), QStringLiteral("LinesPage"), QStringLiteral("Lines")},
      {QStringLiteral("/zorvik"), QStringLiteral("ConnectionPage"), QStringLiteral("Connection")},
      {QStringLiteral("/settings"), QStringLiteral("SettingsPage"), QStringLiteral("Settings")},
      {QStringLiteral("/my_special_line"), QStringLiteral("SpecialLinePage"),
       QStringLiteral("Static & Exclusive")},
      {QStringLiteral("/work_order_list"), QStringLiteral("TicketListPage"), QStringLiteral("Work Order")},
      {QStringLiteral("/work_order_create"), QStringLiteral("TicketCreatePage"),
       QStringLiteral("FeedBack Issue")},
      {QStringLiteral("/work_order_desc"), QStringLiteral("TicketDetailPage"),
       QStringLiteral("Work Order")},
      {QStringLiteral("/announcement_list"), QStringLiteral("AnnouncementPage"),
       QStringLiteral("Announcement")},
      {QStringLiteral("/market"), QStringLiteral("MarketPage"), QStringLiteral("VIP Package")},
      {QStringLiteral("/profit_record_page"), QStringLiteral("ProfitRecordPage"),
       QStringLiteral("Profit Record")},
      {QStringLiteral("/coupon_page"), QStringLiteral("CouponPage"), QStringLiteral("Coupon")},
      {QStringLiteral("/invite_friend_page"), QStringLiteral("InvitePage"), QStringLiteral("Invite Friend")},
      {QStringLiteral("/agent"), QStringLiteral("AgentPage"), QStringLiteral("Agent")},
      {QStringLiteral("/user_bind_account"), QStringLiteral("BindEmailPage"), QStringLiteral("Bind Account")},
      {QStringLiteral("/user_change_email"), QStringLiteral("ChangeEmailPage"), QStringLiteral("Change Email")},
      {QStringLiteral("/user_change_name"), QStringLiteral("ChangeNicknamePage"),
       QStringLiteral("Change Nike Name")},
      {QStringLiteral("/user_change_pw"), QStringLiteral("ChangePasswordPage"),
       QStringLiteral("Change Password")},
      {QStringLiteral("/common_issue_page"), QStringLiteral("CommonIssuePage"), QStringLiteral("Common Issue")},
      {QStringLiteral("/about_us_page"), QStringLiteral("AboutUsPage"), QStringLiteral("About Us")},
      {QStringLiteral("/agreement"), QStringLiteral("DocumentPage"), QStringLiteral("User Agreement")},
      {QStringLiteral("/privacy"), QStringLiteral("DocumentPage"), QStringLiteral("PrivacyPolicy")},
  };
  return routes;
}

const RouteInfo* routeOf(const QString& path) {
  for (const auto& r : appRoutes()) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

Location Location::parse(const QString& location) {
  const QUrl url(location, QUrl::StrictMode);
  Location out;
  out.path = url.path();
  const QUrlQuery q(url);
  // A key given twice keeps its last value, since insert overwrites: "a=1&a=2" reads as a = "2".
  for (const auto& [key, value] : q.queryItems(QUrl::FullyDecoded)) out.query.insert(key, value);
  return out;
}

QString Location::text() const { return Router::locationWith(path, query); }

// Starts from the error page and fills in more as checks pass. An unknown path keeps the title
// "Error"; a known path with an unfit query keeps ErrorPage but gets the route's title, so
// "/zorvik" without a type gives ErrorPage titled "Connection".
ResolvedPage resolvePage(const Location& location) {
  const RouteInfo* route = routeOf(location.path);
  ResolvedPage out{QStringLiteral("ErrorPage"), QStringLiteral("Error"), location.path,
                   location.query};
  if (route == nullptr) return out;
  out.title = route->title;
  if (location.path == QLatin1String("/zorvik")) {
    const QString type = location.query.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("share") && type != QLatin1String("special") &&
        type != QLatin1String("empty")) {
      return out;
    }
  } else if (location.path == QLatin1String("/work_order_desc")) {
    // Only the presence of the key counts here; its content is decoded later by
    // ServicePages::ticketDetail.
    if (!location.query.contains(QStringLiteral("param"))) return out;
  }
  out.page = route->page;
  return out;
}

// The model is a member of the Router that is also its QObject parent. Members are destroyed
// before the QObject base, and the model leaves the parent's child list at that moment, so it is
// not deleted a second time.
RouterPages::RouterPages(Router& router) : QAbstractListModel(&router), router_(router) {}

int RouterPages::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : router_.depth();
}

QVariant RouterPages::data(const QModelIndex& index, int role) const {
  if (role != EntryRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  return router_.entry(index.row());
}

QHash<int, QByteArray> RouterPages::roleNames() const { return {{EntryRole, "entry"}}; }

Router::Router(QObject* parent) : QObject(parent) {
  // No redirect can be set yet, so the first location goes in as it is.
  stack_.push_back(Location::parse(initial_location));
}

// QVariantMap iterates in key order, so equal maps give equal texts whatever the order of
// insertion. A value "a+b=" is written as "a%2Bb%3D".
QString Router::locationWith(const QString& path, const QVariantMap& query) {
  if (query.isEmpty()) return path;
  QUrlQuery q;
  for (auto it = query.begin(); it != query.end(); ++it) {
    // Base64 texts carry "+", "/" and "=": encode them so they come back as they went.
    q.addQueryItem(it.key(), QString::fromLatin1(QUrl::toPercentEncoding(it.value().toString())));
  }
  return path + QLatin1Char('?') + q.toString(QUrl::FullyEncoded);
}

// Follows the redirect until it answers nothing. With a limit of 5, a chain of exactly 5 hops
// leaves the loop without knowing whether its last target is final, so the redirect is asked once
// more below: nothing accepts the target, a sixth hop gives up.
Location Router::redirected(const QString& location) const {
  Location at = Location::parse(location);
  for (int hop = 0; redirect_ && hop < redirect_limit; ++hop) {
    const auto next = redirect_(at);
    if (!next) return at;
    at = Location::parse(*next);
  }
  if (redirect_ && redirect_(at)) {
    logError(QStringLiteral("too many redirects: ") + location);
    // No route has this path, so it resolves to the error page.
    return Location::parse(QStringLiteral("/404"));
  }
  return at;
}

QStringList Router::stack() const {
  QStringList out;
  for (const auto& l : stack_) out << l.text();
  return out;
}

QString Router::location() const { return stack_.back().text(); }
QString Router::path() const { return stack_.back().path; }
QVariantMap Router::query() const { return stack_.back().query; }
QString Router::page() const { return resolvePage(stack_.back()).page; }
QString Router::title() const { return resolvePage(stack_.back()).title; }

QVariantMap Router::entry(int index) const {
  if (index < 0 || index >= static_cast<int>(stack_.size())) return {};
  const ResolvedPage p = resolvePage(stack_[index]);
  return {{QStringLiteral("page"), p.page},
          {QStringLiteral("title"), p.title},
          {QStringLiteral("path"), p.path},
          {QStringLiteral("query"), p.query},
          {QStringLiteral("location"), stack_[index].text()}};
}

// Every change goes to the page model as the rows it touches: the pages
// that stay keep their items.
void Router::go(const QString& location) {
  // The redirect runs before the model's bracket opens, so a callback that reads the router sees
  // the old stack in a complete state.
  Location to = redirected(location);
  pages_.beginResetModel();
  stack_.clear();
  stack_.push_back(std::move(to));
  pages_.endResetModel();
  emit changed();
}

void Router::push(const QString& location) {
  Location to = redirected(location);
  // The depth before the push is the index of the new row.
  const int row = depth();
  pages_.beginInsertRows({}, row, row);
  stack_.push_back(std::move(to));
  pages_.endInsertRows();
  emit changed();
}

// The top page is a new page: the new row comes above the old one, then the
// old one goes, so the stack is never empty in between.
void Router::replace(const QString& location) {
  Location to = redirected(location);
  const int row = depth() - 1;
  // With three entries, row is 2: the new one goes in at 3, then 2 is removed and the new page
  // moves down to 2.
  pages_.beginInsertRows({}, row + 1, row + 1);
  stack_.push_back(std::move(to));
  pages_.endInsertRows();
  pages_.beginRemoveRows({}, row, row);
  stack_.erase(stack_.begin() + row);
  pages_.endRemoveRows();
  emit changed();
}

void Router::pop() {
  // The last entry stays, because location(), path() and the other accessors read stack_.back().
  if (stack_.size() <= 1) return;
  const int row = depth() - 1;
  pages_.beginRemoveRows({}, row, row);
  stack_.pop_back();
  pages_.endRemoveRows();
  emit changed();
}

}  // namespace zorvik::app
