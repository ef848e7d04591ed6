/*
 * Turns the app's engine commands into single calls on the host's method channel and the replies
 * into a bool. The public functions build the arguments, and two helpers decide what a reply
 * means: boolCall passes on the host's own yes or no, while answered only waits for a reply. Both
 * go through invokeBridge, which gives a not-implemented result when there is no channel.
 */
#include "ui/src/bridge_calls.hpp"

#include <QVariantMap>

namespace zorvik::app {

// The arguments are taken by value because the coroutine frame must own them across the
// suspension.
Task<embedding::MethodResult> invokeBridge(embedding::MethodChannel* bridge, QString method,
                                           QVariant arguments) {
  if (bridge == nullptr) co_return embedding::MethodResult::not_implemented();
  // Named, not a temporary inside co_await: GCC 12 destroys a lambda
  // temporary with non-trivial captures twice there.
  const auto start = [bridge, method, arguments](std::function<void(embedding::MethodResult)> done) {
    bridge->invoke(method, arguments, [done](const embedding::MethodResult& r) { done(r); });
  };
  co_return co_await CallbackAwaiter<embedding::MethodResult>(start);
}

namespace {

// The type test is needed because QVariant would convert: the text "true" or the number 1 gives
// false here, as does an error.
bool boolReply(const embedding::MethodResult& r) {
  return r.is_success() && r.value().typeId() == QMetaType::Bool && r.value().toBool();
}

Task<bool> boolCall(embedding::MethodChannel* bridge, QString method, QVariant arguments) {
  co_return boolReply(co_await invokeBridge(bridge, std::move(method), std::move(arguments)));
}

// With a null bridge this is true as well, since the not-implemented result counts as an answer.
Task<bool> answered(embedding::MethodChannel* bridge, QString method, QVariant arguments) {
  co_await invokeBridge(bridge, std::move(method), std::move(arguments));
  co_return true;
}

QVariant outboundArgument(const QByteArray& outbound) {
  QVariantMap args;
  args.insert(QStringLiteral("outbound"), QString::fromUtf8(outbound));
  return args;
}

}  // namespace

// Not a coroutine itself: ctx is read before the task is returned, so the task keeps no reference
// to it.
Task<bool> bridgeSetup(AppContext& ctx, QByteArray configText, QString envText) {
  logDebug(QStringLiteral("setup config:") + QString::fromUtf8(configText));
  QVariantMap args;
  args.insert(QStringLiteral("env"), envText);
  args.insert(QStringLiteral("config"), QString::fromUtf8(configText));
  return boolCall(ctx.bridge, QStringLiteral("setup"), args);
}

Task<bool> bridgeStartSystem(embedding::MethodChannel* bridge, QByteArray outbound) {
  return boolCall(bridge, QStringLiteral("start_system"), outboundArgument(outbound));
}

Task<bool> bridgeStartTun(embedding::MethodChannel* bridge, QByteArray outbound) {
  return boolCall(bridge, QStringLiteral("start_tun"), outboundArgument(outbound));
}

Task<bool> bridgeStop(embedding::MethodChannel* bridge) {
  return answered(bridge, QStringLiteral("stop"), QVariant());
}

Task<bool> bridgeSetProxyPolicy(embedding::MethodChannel* bridge, int code) {
  return boolCall(bridge, QStringLiteral("set_proxy_policy"), code);
}

Task<bool> bridgePing(embedding::MethodChannel* bridge, QStringList outbounds) {
  return answered(bridge, QStringLiteral("ping"), outbounds);
}

}  // namespace zorvik::app
