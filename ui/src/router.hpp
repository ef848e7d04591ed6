// App's router: the 26 routes by path, a stack of locations (path and
// query), navigation by go (replace the stack), push, pop and replace, and a
// redirect run for every navigation with a limit of 5 hops.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace zorvik::app {

struct RouteInfo {
  QString path;
  QString page;  // the page component's name
  QString title; // English source text of the page title (translated in QML)
};

// The routes in their table order.
const std::vector<RouteInfo>& appRoutes();
const RouteInfo* routeOf(const QString& path);

struct Location {
  QString path;
  QVariantMap query;  // text values, decoded

  static Location parse(const QString& location);
  QString text() const;  // path, then "?" and the encoded query when not empty
};

// What a location shows: a routed page, or the error page.
struct ResolvedPage {
  QString page;   // "ErrorPage" when the location has no page
  QString title;
  QString path;
  QVariantMap query;
};
ResolvedPage resolvePage(const Location& location);

class Router;

// The stack as a list model for the view, one row per entry with the role
// "entry" (as Router::entry gives it). A push inserts one row and a pop
// removes one, so the pages below keep their items and their state.
class RouterPages final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { EntryRole = Qt::UserRole + 1 };

  explicit RouterPages(Router& router);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  friend class Router;
  Router& router_;
};

class Router final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList stack READ stack NOTIFY changed)
  Q_PROPERTY(int depth READ depth NOTIFY changed)
  Q_PROPERTY(QAbstractItemModel* pages READ pages CONSTANT)
  Q_PROPERTY(QString location READ location NOTIFY changed)
  Q_PROPERTY(QString path READ path NOTIFY changed)
  Q_PROPERTY(QVariantMap query READ query NOTIFY changed)
  Q_PROPERTY(QString page READ page NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)

 public:
  // Gives the location to go to instead, or nothing to stay.
  using Redirect = std::function<std::optional<QString>(const Location&)>;
  static constexpr int redirect_limit = 5;
  static inline const QString initial_location = QStringLiteral("/splash");

  explicit Router(QObject* parent = nullptr);

  void setRedirect(Redirect redirect) { redirect_ = std::move(redirect); }

  QStringList stack() const;
  int depth() const { return static_cast<int>(stack_.size()); }
  QAbstractItemModel* pages() { return &pages_; }
  QString location() const;
  QString path() const;
  QVariantMap query() const;
  QString page() const;
  QString title() const;
  // The page, title and query of one stack entry, for the views.
  Q_INVOKABLE QVariantMap entry(int index) const;

  Q_INVOKABLE void go(const QString& location);
  Q_INVOKABLE void push(const QString& location);
  Q_INVOKABLE void replace(const QString& location);
  Q_INVOKABLE bool canPop() const { return stack_.size() > 1; }
  Q_INVOKABLE void pop();

  // A location with its query built from a map of texts.
  static QString locationWith(const QString& path, const QVariantMap& query);

 signals:
  void changed();

 private:
  Location redirected(const QString& location) const;

  Redirect redirect_;
  std::vector<Location> stack_;
  RouterPages pages_{*this};
};

}  // namespace zorvik::app
