/*
 * Exercises the client, the host failover and the certificate checks, mostly against a fake
 * service whose replies are scripted before the request that should meet them. ServiceContext
 * bundles the service, the prefs and the AppContext, and run drives a task and gives an empty
 * optional if it did not end. Most requests go through post_uid or user_info, after which a test
 * looks at the outcome, the globals, the prefs and the service's request log. Hosts are numbered
 * as in origin(n), and a new context starts on host 0.
 */
#include "ui/src/api_client.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/test_support.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::BodyFault;
using fake::envelope;
using fake::ScriptedReply;
using testing::run;
using testing::ServiceContext;

const QString path = QStringLiteral("/api_v2/user_info");

// Fills in body and status and leaves the other fields at their defaults; tests set plain, fault,
// delay_ms or location on the copy they get.
ScriptedReply json_reply(QByteArray body, int status = 200) {
  ScriptedReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

// Data reader: an object with an integer "uid".
std::optional<qint64> read_uid(const QJsonValue& v) {
  // toObject gives an empty object for any other type, so data that is not an object also ends as
  // a missing uid.
  const QJsonValue uid = v.toObject().value(QStringLiteral("uid"));
  if (!uid.isDouble()) return std::nullopt;
  return static_cast<qint64>(uid.toDouble());
}

// Posts through the overload that builds a client from currentHost, so a test must set the host,
// pins or certificate file before calling this. gtest's ASSERT macros need a void function; hence
// an unfinished request is recorded with EXPECT and stands as unknownErr for the caller.
Outcome<ApiResponse<qint64>> post_uid(ServiceContext& s) {
  const UserRequest body{7, s.ctx.globals.device};
  auto r = run(apiPost<qint64>(s.ctx, path, body.toJson(), Reader<qint64>(read_uid)));
  EXPECT_TRUE(r.has_value()) << "request did not end";
  return r ? std::move(*r) : Outcome<ApiResponse<qint64>>(BException::unknownErr);
}

// Covers both sides of the error limit at code 1000 and the layer that refuses each bad reply.
// Statuses 404 and 500 already fail in send as netErr, while 204 and 206 pass its 200..299 range
// and become serverInnerErr in parseApiResponse. The fractional code 0.5 casts to 0, which no
// longer equals 0.5, so it is a formatErr.
TEST(ApiClientTest, ReadsTheEnvelope) {
  const QJsonObject data{{QStringLiteral("uid"), 42}};
  struct Case {
    const char* name;
    ScriptedReply reply;
    // When set, only the failure kind is compared and the fields after it are ignored.
    std::optional<BException> failure;
    qint64 code;
    std::optional<QString> msg;
    // Empty for code 1000 although that envelope carries data, because an error reply returns
    // before the reader runs.
    std::optional<qint64> uid;
  };
  ScriptedReply plain = json_reply(envelope(0, QStringLiteral("ok"), data));
  plain.plain = true;
  const Case cases[] = {
      {"code 999 is a success", json_reply(envelope(999, QStringLiteral("x"), data)), {}, 999,
       QStringLiteral("success"), 42},
      {"msg ok reads success", json_reply(envelope(0, QStringLiteral("ok"), data)), {}, 0,
       QStringLiteral("success"), 42},
      {"code 1000 is an error reply", json_reply(envelope(1000, QStringLiteral("bad uid"), data)),
       {}, 1000, QStringLiteral("bad uid"), std::nullopt},
      {"plain JSON passes", plain, {}, 0, QStringLiteral("success"), 42},
      {"status 204", json_reply({}, 204), BException::serverInnerErr, 0, {}, {}},
      {"status 206", json_reply(envelope(0, {}, data), 206), BException::serverInnerErr, 0, {}, {}},
      {"status 500", json_reply(envelope(0, {}, data), 500), BException::netErr, 0, {}, {}},
      {"status 404", json_reply({}, 404), BException::netErr, 0, {}, {}},
      {"missing code", json_reply(R"({"msg":"x","data":{"uid":1}})"), BException::formatErr, 0,
       {}, {}},
      {"code not an integer", json_reply(R"({"code":"0","data":{"uid":1}})"),
       BException::formatErr, 0, {}, {}},
      {"fractional code", json_reply(R"({"code":0.5,"data":{"uid":1}})"), BException::formatErr,
       0, {}, {}},
      {"not an object", json_reply(R"([1,2])"), BException::formatErr, 0, {}, {}},
      {"reader meets a mistyped field", json_reply(envelope(0, {}, QJsonObject{{"uid", "x"}})),
       BException::formatErr, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, so that no script or log entry is left over from the one
    // before.
    ServiceContext s;
    s.service.script(path, c.reply);
    const auto r = post_uid(s);
    if (c.failure) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.failure) << toString(r.error()).toStdString();
      continue;
    }
    ASSERT_TRUE(r.ok()) << toString(r.error()).toStdString();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->msg, c.msg);
    EXPECT_EQ(r->data, c.uid);
  }
}

// The status is 200 in each case, so the failure comes from decode_body alone. It has to be
// netErr, since any other kind would keep the failover on the same host.
TEST(ApiClientTest, BodyFaultsAreNetworkFailures) {
  for (const auto fault : {BodyFault::not_base64, BodyFault::bad_cipher, BodyFault::truncated}) {
    ServiceContext s;
    ScriptedReply r = json_reply(envelope(0, {}, QJsonObject{{"uid", 1}}));
    r.fault = fault;
    s.service.script(path, r);
    const auto out = post_uid(s);
    ASSERT_FALSE(out.ok()) << static_cast<int>(fault);
    EXPECT_EQ(out.error(), BException::netErr) << static_cast<int>(fault);
  }
}

// A 3xx is this host's failure: not followed, so the other host sees no
// request (nor the client certificate), and the failover moves on.
TEST(ApiClientTest, RedirectsAreNotFollowed) {
  for (const int status : {301, 302, 307}) {
    ServiceContext s;
    ScriptedReply r = json_reply({}, status);
    // Points at a second live host of the same service, so a followed redirect would show up in
    // its log.
    r.location = (s.service.origin(1) + path).toLatin1();
    r.plain = true;
    s.service.script(path, r, 0);
    const auto out = post_uid(s);
    ASSERT_FALSE(out.ok()) << status;
    EXPECT_EQ(out.error(), BException::netErr) << status;
    // Counts the requests of all hosts on this path; a followed redirect would make it 2.
    EXPECT_EQ(s.service.requests(path).size(), 1u) << status;
  }
}

// A missing "data" and a null one both return before the reader is called. If read_uid saw the
// null, it would give nothing and the reply would turn into a formatErr.
TEST(ApiClientTest, SuccessWithoutDataIsAReplyWithoutData) {
  for (const QByteArray& body : {QByteArray(R"({"code":0,"msg":"ok"})"),
                                 QByteArray(R"({"code":0,"msg":"ok","data":null})")}) {
    ServiceContext s;
    s.service.script(path, json_reply(body));
    const auto out = post_uid(s);
    ASSERT_TRUE(out.ok()) << body.constData();
    EXPECT_EQ(out->code, 0);
    EXPECT_FALSE(out->data.has_value());
  }
}

TEST(ApiClientTest, SendsTheBodyEncipheredAsJson) {
  ServiceContext s;
  s.ctx.globals.device.did = QStringLiteral("dev-1");
  // Nothing is scripted here, so the service's default reply for this path has to be a success.
  ASSERT_TRUE(post_uid(s).ok());
  const auto log = s.service.requests(path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, QStringLiteral("POST"));
  EXPECT_EQ(log[0].content_type, QByteArray("application/json"));
  const UserRequest expected{7, s.ctx.globals.device};
  // Compares the cipher text itself, so it holds only while the enciphering is repeatable and
  // toJson keeps its field order.
  EXPECT_EQ(log[0].raw_body, fake::seal(expected.toJson()));
  ASSERT_TRUE(log[0].body.has_value());
  EXPECT_EQ(log[0].body->toObject().value("uid").toInt(), 7);
  EXPECT_EQ(log[0].body->toObject().value("device_info").toObject().value("did").toString(),
            QStringLiteral("dev-1"));
  // No certificate file was set in this context, so the handshake presents none.
  EXPECT_FALSE(log[0].client_certificate);
}

TEST(ApiClientTest, UnreachableHostIsANetworkFailure) {
  ServiceContext s;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without any HTTP status.
  s.ctx.globals.currentHost = QStringLiteral("https://127.0.0.1:1");
  const auto r = post_uid(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BException::netErr);
}

TEST(ApiClientTest, ASilentHostRunsIntoTheReceiveLimit) {
  ServiceContext s;
  ScriptedReply slow = json_reply(envelope(0, {}, QJsonObject{{"uid", 1}}));
  // 5000 + 3000 = 8000 ms, well past the client's limit, so the time-out has to end the request
  // before the reply arrives. The test therefore takes about five seconds.
  slow.delay_ms = api_timeout_ms + 3000;
  s.service.script(path, slow);
  const auto r = post_uid(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BException::netErr);
}

// Hands back the task without awaiting it. The path, body and reader are by-value parameters of
// apiPost, so the temporaries may go; ctx is a reference and must outlive the task.
Task<Outcome<ApiResponse<qint64>>> user_info(AppContext& ctx) {
  return apiPost<qint64>(ctx, path, UserRequest{7, ctx.globals.device}.toJson(),
                         Reader<qint64>(read_uid));
}

// With {a, b, c} and b current, the first attempt meets the 500 on b. The failover then removes b,
// takes c from the end and leaves {a}, and the second of the three attempts succeeds on c.
TEST(HostFailoverTest, NetworkFailureMovesToTheLastBackupHost) {
  ServiceContext s;
  const QString a = s.service.origin(0), b = s.service.origin(1), c = s.service.origin(2);
  s.ctx.globals.backupHosts = {a, b, c};
  s.ctx.globals.currentHost = b;
  s.service.script(path, json_reply({}, 500), 1);
  const auto r = run(withHostFailover<ApiResponse<qint64>>(
      s.ctx, [&s] { return user_info(s.ctx); }, 3));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(s.ctx.globals.currentHost, c);
  EXPECT_EQ(s.ctx.globals.backupHosts, QStringList{a});
  EXPECT_EQ(s.prefs.value(pref::main_host).toString(), encryptText(c));
  const auto log = s.service.requests(path);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, 1);
  EXPECT_EQ(log[1].host, 2);
}

// An envelope without "code" is a formatErr, which changes no host even though a backup is there.
// After three tries on host 0 the caller sees noneHostErr, not the last failure's own kind.
TEST(HostFailoverTest, OtherFailuresRetryTheSameHostThenGiveUp) {
  ServiceContext s;
  s.ctx.globals.backupHosts = {s.service.origin(1)};
  // A default reply answers repeated requests, which the three attempts need.
  s.service.set_default(path, json_reply(R"({"no":"code"})"));
  const auto r = run(withHostFailover<ApiResponse<qint64>>(
      s.ctx, [&s] { return user_info(s.ctx); }, 3));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error(), BException::noneHostErr);
  const auto log = s.service.requests(path);
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) EXPECT_EQ(e.host, 0);
  EXPECT_EQ(s.ctx.globals.currentHost, s.service.origin(0));
}

// Code 1006 is at or above 1000, so it is an error envelope but still an Outcome with a value. One
// request is sent although ten attempts are allowed.
TEST(HostFailoverTest, AnErrorEnvelopeIsAResult) {
  ServiceContext s;
  s.service.set_default(path, json_reply(envelope(1006, QStringLiteral("expired"))));
  const auto r = run(withHostFailover<ApiResponse<qint64>>(
      s.ctx, [&s] { return user_info(s.ctx); }, 10));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value().code, 1006);
  EXPECT_EQ(s.service.requests(path).size(), 1u);
}

// The 502 on host 0 finds no backup, so the hosts are resolved within the same attempt and the
// second one already goes to the new host. That makes 2 the smallest attempt count that can
// succeed here.
TEST(HostFailoverTest, NoBackupLeftResolvesTheHostsAgain) {
  ServiceContext s;
  s.ctx.globals.backupHosts.clear();
  s.service.set_resolve_list({s.service.origin(2), s.service.origin(1)});
  s.service.script(path, json_reply({}, 502), 0);
  const auto r = run(withHostFailover<ApiResponse<qint64>>(
      s.ctx, [&s] { return user_info(s.ctx); }, 2));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(s.ctx.globals.currentHost, s.service.origin(2));
  // The resolved list keeps the current host as its first entry; it is dropped only when the next
  // failover happens.
  EXPECT_EQ(s.ctx.globals.backupHosts, (QStringList{s.service.origin(2), s.service.origin(1)}));
  ASSERT_EQ(s.service.requests(path).size(), 2u);
  EXPECT_EQ(s.service.requests(path)[1].host, 2);
}

TEST(NextBackupHostTest, TakesTheLastEntryOrReportsNone) {
  ServiceContext s;
  s.ctx.globals.backupHosts = {"A", "B", "C"};
  s.ctx.globals.currentHost = "B";
  EXPECT_TRUE(nextBackupHost(s.ctx));
  EXPECT_EQ(s.ctx.globals.currentHost, QStringLiteral("C"));
  EXPECT_EQ(s.ctx.globals.backupHosts, QStringList{"A"});
  EXPECT_EQ(s.prefs.value(pref::main_host).toString(), encryptText("C"));

  // The only entry is the current host itself: it is removed, nothing is left to take, and the
  // current host stays C.
  s.ctx.globals.backupHosts = {"C"};
  EXPECT_FALSE(nextBackupHost(s.ctx));
  EXPECT_EQ(s.ctx.globals.currentHost, QStringLiteral("C"));
}

// Pins the order: the host stored in the prefs (0), then resourceHost (1), then resolveHost (2). A
// failure or a nonzero code moves on, whereas a code 0 ends the search even when its list is
// empty.
TEST(ResolveHostsTest, AsksTheHostsInOrder) {
  struct Case {
    const char* name;
    bool user_host;                   // "resolveh" names host 0
    std::vector<ScriptedReply> user;  // replies of host 0
    std::vector<ScriptedReply> resource;
    std::vector<ScriptedReply> resolve;
    bool result;
    std::vector<int> asked;  // hosts asked, in order
  };
  const QJsonArray list{"https://x.test", "https://y.test"};
  const auto ok = json_reply(envelope(0, "ok", list));
  const auto empty = json_reply(envelope(0, "ok", QJsonArray{}));
  const auto refused = json_reply(envelope(1001, "no"));
  // readStringList turns a value that is not a list into an empty list, so this reply acts like
  // the empty one and does not count as a failure.
  const auto text_data = json_reply(envelope(0, "ok", QStringLiteral("https://x.test")));
  const auto broken = json_reply({}, 500);
  const Case cases[] = {
      {"resource host first", false, {}, {ok}, {}, true, {1}},
      {"an empty list stops the search", false, {}, {empty}, {ok}, false, {1}},
      {"a text instead of a list reads as empty", false, {}, {text_data}, {ok}, false, {1}},
      {"code 1001 moves on", false, {}, {refused}, {ok}, true, {1, 2}},
      {"a failure moves on", false, {}, {broken}, {ok}, true, {1, 2}},
      {"the user's host comes first", true, {ok}, {}, {}, true, {0}},
      {"then the built-in ones", true, {refused}, {broken}, {ok}, true, {0, 1, 2}},
      {"nobody answers", false, {}, {broken}, {refused}, false, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceContext s;
    // Old values that the failing cases must leave untouched, so that a fruitless search does not
    // cost the client its known hosts.
    s.ctx.globals.currentHost = QStringLiteral("https://old.test");
    s.ctx.globals.backupHosts = {QStringLiteral("https://older.test")};
    // Stored enciphered, because resolveHosts skips an entry that does not decipher.
    if (c.user_host) s.prefs.set_value(pref::resolve_host, encryptText(s.service.origin(0)));
    for (const auto& r : c.user) s.service.script("/domain/resolve", r, 0);
    for (const auto& r : c.resource) s.service.script("/domain/resolve", r, 1);
    for (const auto& r : c.resolve) s.service.script("/domain/resolve", r, 2);
    EXPECT_EQ(run(resolveHosts(s.ctx)), c.result);
    std::vector<int> asked;
    for (const auto& e : s.service.requests("/domain/resolve")) {
      asked.push_back(e.host);
      // The body is the device block alone.
      ASSERT_TRUE(e.body.has_value());
      EXPECT_EQ(e.body->toObject().keys(), QStringList{"device_info"});
    }
    // Checks order and count together: a host asked twice, or asked after a success, would fail
    // here.
    EXPECT_EQ(asked, c.asked);
    if (c.result) {
      EXPECT_EQ(s.ctx.globals.currentHost, QStringLiteral("https://x.test"));
      EXPECT_EQ(s.ctx.globals.backupHosts, (QStringList{"https://x.test", "https://y.test"}));
      EXPECT_EQ(s.prefs.value(pref::main_host).toString(), encryptText("https://x.test"));
      // The backup list is stored whole and in the order received, with the main host still in it.
      EXPECT_EQ(s.prefs.value(pref::backup_hosts).toStringList(),
                (QStringList{encryptText("https://x.test"), encryptText("https://y.test")}));
    } else {
      EXPECT_EQ(s.ctx.globals.currentHost, QStringLiteral("https://old.test"));
      EXPECT_EQ(s.ctx.globals.backupHosts, QStringList{"https://older.test"});
    }
  }
}

// Counts the prefs writes. {a, b} is the first; {b, a} has the same size and members, so nothing
// is written; {a} differs in size and is the second; {a, c} differs from the stored {a} and is the
// third.
TEST(SaveBackupHostsTest, WritesOnlyAChangedSet) {
  ServiceContext s;
  EXPECT_TRUE(saveBackupHosts(s.ctx, {"a", "b"}));
  EXPECT_EQ(s.prefs.writes(), 1);
  EXPECT_TRUE(saveBackupHosts(s.ctx, {"b", "a"}));  // same set, other order
  EXPECT_EQ(s.prefs.writes(), 1);
  EXPECT_TRUE(saveBackupHosts(s.ctx, {"a"}));  // shorter
  EXPECT_EQ(s.prefs.writes(), 2);
  EXPECT_TRUE(saveBackupHosts(s.ctx, {"a", "c"}));
  EXPECT_EQ(s.prefs.writes(), 3);
  EXPECT_EQ(s.prefs.value(pref::backup_hosts).toStringList(),
            (QStringList{encryptText("a"), encryptText("c")}));
}

class PinnedCertificateTest : public ::testing::Test {
 protected:
  // Points the context at the self-signed origin on each call, so the pins alone decide whether
  // the request succeeds.
  Outcome<ApiResponse<qint64>> ask(ServiceContext& s) {
    s.ctx.globals.currentHost = s.service.self_signed_origin();
    return post_uid(s);
  }
};

TEST_F(PinnedCertificateTest, SelfSignedHostNeedsItsExactUpperCaseDigest) {
  // One service for all the cases, since the digest below belongs to this service's certificate.
  ServiceContext s;
  const QString digest = certificateMd5(s.service.self_signed_certificate());
  // An MD5 digest is 16 bytes, hence 32 hex digits. The upper-case check gives the lower-case row
  // below its meaning, as the two spellings must differ.
  ASSERT_EQ(digest.size(), 32);
  ASSERT_EQ(digest, digest.toUpper());
  struct Case {
    const char* name;
    QStringList pins;
    bool accepted;
  };
  // The accepted row lists the digest second, behind a short entry that matches nothing, so a
  // match at any place in the list is enough.
  const Case cases[] = {
      {"no pins", {}, false},
      {"another digest", {QString(32, QLatin1Char('A'))}, false},
      {"lower-case digest", {digest.toLower()}, false},
      {"upper-case digest", {QStringLiteral("00"), digest}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pins are read from the globals during the handshake. Each request also builds its own
    // network manager, so no connection from an earlier case is reused.
    s.ctx.globals.certificatePins = c.pins;
    const auto r = ask(s);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), BException::netErr);
    }
  }
}

TEST_F(PinnedCertificateTest, APinDoesNotExcuseAWrongHostName) {
  fake::FakeService::Options options;
  options.self_signed_name = QStringLiteral("other.example");
  ServiceContext s(options);
  // The pin matches the certificate presented, which leaves the host name as the reason for the
  // refusal.
  s.ctx.globals.certificatePins = {certificateMd5(s.service.self_signed_certificate())};
  const auto r = ask(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BException::netErr);
}

// Calls the check directly with made-up error lists. One error outside the chain-of-trust kinds
// refuses the whole list, even next to one that would be excused alone, and an empty pin list
// excuses nothing.
TEST(CheckPinnedCertificateTest, OnlyChainOfTrustErrorsMayBeExcused) {
  fake::TestPki pki;
  const auto id = pki.issue({QStringLiteral("x"), {QStringLiteral("127.0.0.1")}, {}});
  const QSslCertificate cert = id.certificate();
  const QStringList pins{certificateMd5(cert)};
  // Ties each error to the pinned certificate, so that the kind of error is what differs between
  // the lists.
  const auto errors = [&cert](std::initializer_list<QSslError::SslError> kinds) {
    QList<QSslError> out;
    for (auto k : kinds) out << QSslError(k, cert);
    return out;
  };
  EXPECT_TRUE(checkPinnedCertificate(errors({QSslError::SelfSignedCertificate}), cert, pins));
  EXPECT_TRUE(checkPinnedCertificate(errors({QSslError::UnableToGetLocalIssuerCertificate,
                                             QSslError::UnableToVerifyFirstCertificate}),
                                     cert, pins));
  EXPECT_FALSE(checkPinnedCertificate(
      errors({QSslError::SelfSignedCertificate, QSslError::HostNameMismatch}), cert, pins));
  EXPECT_FALSE(checkPinnedCertificate(errors({QSslError::CertificateExpired}), cert, pins));
  EXPECT_FALSE(checkPinnedCertificate(errors({QSslError::CertificateNotYetValid}), cert, pins));
  EXPECT_FALSE(checkPinnedCertificate(errors({QSslError::SelfSignedCertificate}), cert, {}));
}

TEST(ClientCertificateTest, PresentedFromTheDeploymentFile) {
  ServiceContext s;
  const auto client = s.service.pki().issue({QStringLiteral("zorvik client"), {}, {}});
  QTemporaryDir dir;
  const QString file = dir.filePath("client.pem");
  {
    // The inner block closes the file, and so flushes it, before the TLS settings are pointed at
    // it.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(client.bundle_pem());
  }
  // Has to come before the request, because send asks for the TLS configuration each time it
  // builds one.
  s.ctx.tls.setClientCertificateFile(file);
  ASSERT_TRUE(post_uid(s).ok());
  const auto log = s.service.requests(path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].client_certificate);
  EXPECT_EQ(log[0].client_common_name, QStringLiteral("zorvik client"));
}

// An identity needs both the certificate and its key: each half alone gives none, as do a missing
// file and an empty path.
TEST(ClientCertificateTest, IncompleteFilesGiveNoIdentity) {
  fake::TestPki pki;
  const auto id = pki.issue({QStringLiteral("c"), {}, {}});
  QTemporaryDir dir;
  // The file is closed when the lambda returns, so the loader opens complete content under the
  // returned name.
  const auto write = [&dir](const char* name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return f.fileName();
  };
  EXPECT_TRUE(loadClientIdentity(write("both.pem", id.bundle_pem())).has_value());
  EXPECT_FALSE(loadClientIdentity(write("cert.pem", id.certificate_pem)).has_value());
  EXPECT_FALSE(loadClientIdentity(write("key.pem", id.key_pem)).has_value());
  EXPECT_FALSE(loadClientIdentity(dir.filePath("missing.pem")).has_value());
  EXPECT_FALSE(loadClientIdentity(QString()).has_value());
}

}  // namespace
}  // namespace zorvik::app
