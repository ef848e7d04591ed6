/*
 * Keeps the signed-in account, the line catalogue and the measured delays in memory and hands them
 * to pages as variant maps and lists. Service replies are parsed into records, stored whole and
 * then announced with changed(). Shared lines are grouped by node type, while dedicated lines stay
 * in one flat list. Delays live in a separate table keyed by tag, so replacing the catalogue
 * leaves them in place. The line lookups return pointers into the stored vectors, which the next
 * setCatalog() invalidates.
 */
#include "ui/src/models.hpp"

#include <QPointer>

namespace zorvik::app {

QVariantMap UserModel::accountMap() const {
  if (!account_) return {};
  const UserAccount& a = *account_;
  return {{QStringLiteral("uid"), a.uid},           {QStringLiteral("user_name"), a.user_name},
          {QStringLiteral("nick_name"), a.nick_name}, {QStringLiteral("email"), a.email},
          {QStringLiteral("inviter"), a.inviter},   {QStringLiteral("role"), a.role},
          {QStringLiteral("flow"), a.flow},         {QStringLiteral("pflow"), a.pflow},
          {QStringLiteral("time"), a.time},         {QStringLiteral("agent"), a.agent}};
}

void UserModel::setSessionSecret(const QString& secret) {
  if (!secret.isEmpty()) secret_ = secret;
}

Task<Outcome<bool>> UserModel::refresh() {
  if (!account_) co_return false;
  const UserRequest body{account_->uid, ctx_.globals.device};
  auto reply = co_await apiPost<UserAccount>(ctx_, QStringLiteral("/api_v2/user_info"),
                                             body.toJson(), Reader<UserAccount>(UserAccount::fromJson));
  if (!reply) co_return reply.error();
  if (reply->code != 0 || !reply->data) co_return false;
  // The reply replaces the whole account, larger allowances included. A raised allowance can come
  // in here or through setUser(), but not through applyTrafficSync().
  account_ = *reply->data;
  emit changed();
  co_return true;
}

std::optional<qint64> UserModel::applyTrafficSync(qint64 flow, qint64 pflow) {
  if (!account_) return std::nullopt;
  // Compares the sums, not the two parts. With 600 + 400 stored, a report of 500 + 450 gives 950
  // and replaces both although pflow rose, while 700 + 300 gives 1000 and is dropped. The returned
  // sum is therefore the lower of the two.
  if (flow + pflow < account_->flow + account_->pflow) {
    account_->flow = flow;
    account_->pflow = pflow;
    emit changed();
  }
  return account_->flow + account_->pflow;
}

void LineListModel::setCatalog(const NodeCatalog& catalog) {
  groups_.clear();
  special_.clear();
  quick_node_ = catalog.quick_node;
  special_ = catalog.special_node;
  // Groups keep the order in which their type first appears: types A, B, A give group A with two
  // lines, then group B with one.
  for (const auto& line : catalog.share_node) {
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const Group& g) { return g.first == line.nodetype; });
    if (it == groups_.end()) {
      groups_.emplace_back(line.nodetype, std::vector<NodeInfo>{});
      // Growing the vector can move its storage and leave `it` dangling, so the iterator is taken
      // again before the line is added.
      it = std::prev(groups_.end());
    }
    it->second.push_back(line);
  }
  // Raised before the signal, so that a slot reading revision() already sees the new number.
  ++revision_;
  emit changed();
}

void LineListModel::renameSpecialLine(qint64 id, const QString& name) {
  for (auto& line : special_) {
    if (line.id != id) continue;
    line.node_name = name;
    ++revision_;
    // Sent from inside the loop, so a directly connected slot must not call setCatalog(), which
    // would replace the vector being walked.
    emit changed();
  }
}

Task<bool> LineListModel::refresh(qint64 uid) {
  AppContext& ctx = ctx_;
  // The awaits below can outlast the model, so the attempts hold a guarded pointer and their own
  // reference to the context instead of reading members through `this`.
  QPointer<LineListModel> self(this);
  std::function<Task<Outcome<ApiResponse<NodeCatalog>>>()> request =
      [&ctx, uid, self]() -> Task<Outcome<ApiResponse<NodeCatalog>>> {
    // Once the model (and with it the context) has gone, the attempts end
    // without touching the hosts.
    if (!self) co_return BException::clientInnerErr;
    // Built inside the attempt, so a repeated try reads the device value current at that moment.
    const NodeListRequest body{uid, ctx.globals.device};
    auto reply = co_await apiPost<NodeCatalog>(ctx, QStringLiteral("/api_v2/node_list_chain_style"),
                                               body.toJson(), Reader<NodeCatalog>(NodeCatalog::fromJson));
    if (!self) co_return BException::clientInnerErr;
    co_return reply;
  };
  auto reply = co_await withHostFailover<ApiResponse<NodeCatalog>>(ctx, request, 3);
  // setCatalog() writes to members, so the model must still exist once the last await has ended.
  if (!self) co_return false;
  if (!reply || reply->code != 0 || !reply->data) co_return false;
  setCatalog(*reply->data);
  co_return true;
}

void LineListModel::setDelay(const QString& tag, int delay) {
  logDebug(QStringLiteral("setDelay tag") + tag + QStringLiteral(",delay:") + QString::number(delay));
  // A second result for the same tag replaces the first, and the tag need not belong to a line in
  // the catalogue.
  latency_.insert(tag, delay);
  ++revision_;
  emit changed();
}

std::optional<int> LineListModel::latencyOf(const QString& tag) const {
  const auto it = latency_.constFind(tag);
  if (it == latency_.constEnd()) return std::nullopt;
  return *it;
}

int LineListModel::sharedLineCount() const {
  int n = 0;
  for (const auto& g : groups_) n += static_cast<int>(g.second.size());
  return n;
}

const NodeInfo* LineListModel::quickLine() const {
  for (const auto& g : groups_) {
    for (const auto& line : g.second) {
      // Without a match the result is null, which callers must expect: quick_node_ starts at 0,
      // and the catalogue may name an id that no shared line has.
      if (line.id == quick_node_) return &line;
    }
  }
  return nullptr;
}

const SpecialLine* LineListModel::firstDedicatedLine() const {
  return special_.empty() ? nullptr : &special_.front();
}

const NodeInfo* LineListModel::sharedLineByTag(const QString& tag) const {
  for (const auto& g : groups_) {
    for (const auto& line : g.second) {
      if (line.tag() == tag) return &line;
    }
  }
  return nullptr;
}

const SpecialLine* LineListModel::specialLineByTag(const QString& tag) const {
  for (const auto& line : special_) {
    if (line.tag() == tag) return &line;
  }
  return nullptr;
}

QStringList LineListModel::groupNames() const {
  QStringList names;
  for (const auto& g : groups_) names << g.first;
  return names;
}

QVariantList LineListModel::linesOf(const QString& nodetype) const {
  QVariantList out;
  for (const auto& g : groups_) {
    if (g.first != nodetype) continue;
    for (const auto& line : g.second) {
      // `param` is the line's own JSON in base64, which PageActions decodes again under the type
      // "share". `outbound` is the JSON of the selected line, the form in which PageActions hands
      // lines to the pings.
      out << QVariantMap{{QStringLiteral("id"), line.id},
                         {QStringLiteral("node_name"), line.node_name},
                         {QStringLiteral("country"), line.country},
                         {QStringLiteral("bandwidth"), line.bandwidth},
                         {QStringLiteral("feature"), line.feature},
                         {QStringLiteral("tag"), line.tag()},
                         {QStringLiteral("param"), base64OfUtf8(line.toJson())},
                         {QStringLiteral("outbound"),
                          QString::fromUtf8(SelectedLine::fromNodeInfo(line).toJson())},
                         {QStringLiteral("latency"), latency(line.tag())}};
    }
  }
  return out;
}

QVariant LineListModel::latency(const QString& tag) const {
  const auto d = latencyOf(tag);
  // An unmeasured tag gives an invalid QVariant, so pages can tell it from a delay of 0.
  return d ? QVariant(*d) : QVariant();
}

QVariantMap SettingsModel::siteVersion() const {
  if (!appInfo.version) return {};
  const auto& v = *appInfo.version;
  return {{QStringLiteral("os"), v.os},   {QStringLiteral("version"), v.version},
          {QStringLiteral("note"), v.note}, {QStringLiteral("url"), v.url},
          {QStringLiteral("md5"), v.md5}, {QStringLiteral("min_version"), v.min_version}};
}

}  // namespace zorvik::app
