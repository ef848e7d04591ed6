// The fake service speaks every path App uses, with the envelope and the
// record shapes App's readers take.
#include "tools/fake-service/fake_service.hpp"
#include "ui/src/api_client.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/records.hpp"
#include "ui/src/test_support.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::run;
using testing::ServiceContext;

// Sends one fixed body, user 1001 with the context's device, to any path; a verb other than "PUT"
// goes out as POST. Two results are nested: run may give nothing at all, which is recorded as a
// test failure and turned into unknownErr, so callers can still ask ok() without touching an empty
// value.
Outcome<ApiResponse<QJsonValue>> post(ServiceContext& s, const QString& path,
                                      const QByteArray& verb = "POST") {
  const UserRequest body{1001, s.ctx.globals.device};
  ApiClient client(s.ctx);
  auto r = verb == "PUT"
               ? run(apiPut<QJsonValue>(client, path, body.toJson(), Reader<QJsonValue>(readAny)))
               : run(apiPost<QJsonValue>(client, path, body.toJson(), Reader<QJsonValue>(readAny)));
  EXPECT_TRUE(r.has_value()) << path.toStdString();
  return r ? std::move(*r) : Outcome<ApiResponse<QJsonValue>>(BException::unknownErr);
}

// The paths are matched as text, so their odd spellings have to stay as they are. POST answers
// must carry data as well as code 0; for PUT answers only the code is checked.
TEST(FakeServiceApiTest, EveryPathAnswersWithData) {
  ServiceContext s;
  const char* post_paths[] = {
      "/domain/resolve", "/api_v2/settings/site", "/api_v2/login", "/api_v2/user_info",
      "/api_v2/node_list_chain_style", "/api_v2/user_create", "/api_v2/user_login",
      "/api_v2/user_regist", "/api_v2/package_list", "/api_v2/checkout", "/api_v2/order_info",
      "/api_v2/speical_node_renew", "/api_v2/user_bind_email", "/api_v2/create_ticket",
      "/api_v2/list_order", "/api_v2/info_order", "/api_v2/order_message", "/api_v2/announcements",
      "/api_v2/coupons_list", "/api_v2/order_list", "/api_v2/agent_detail",
      "/api_v2/account_cancle", "/api_v2/update_special_name"};
  const char* put_paths[] = {"/api_v2/user_email", "/api_v2/nick_name", "/api_v2/user_password",
                             "/api_v2/update_order", "/api_v2/coupons"};
  for (const char* path : post_paths) {
    const auto r = post(s, path);
    // Stops the test on an error, because the lines below read through r.
    ASSERT_TRUE(r.ok()) << path << " " << toString(r.error()).toStdString();
    EXPECT_EQ(r->code, 0) << path;
    EXPECT_TRUE(r->data.has_value()) << path;
  }
  for (const char* path : put_paths) {
    const auto r = post(s, path, "PUT");
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->code, 0) << path;
  }
  // An unknown path must fail, otherwise the loops above would prove nothing about the listed
  // ones.
  EXPECT_FALSE(post(s, "/api_v2/nowhere").ok());
}

// Feeds the service's answers to the readers of the records, so a field renamed on one side only
// fails here. The counts and the quick node belong to the fake's fixtures and have to change
// together with them.
TEST(FakeServiceApiTest, RecordsReadAsAppReadsThem) {
  ServiceContext s;
  const auto login = post(s, "/api_v2/login");
  ASSERT_TRUE(login.ok());
  const auto result = LoginResult::fromJson(*login->data);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->secret, fake::fixture_secret);
  EXPECT_TRUE(UserAccount::fromJson(*post(s, "/api_v2/user_info")->data));
  // The answer to a coupon PUT is read as a whole account record, like that of user_info.
  EXPECT_TRUE(UserAccount::fromJson(*post(s, "/api_v2/coupons", "PUT")->data));

  const auto catalog = NodeCatalog::fromJson(*post(s, "/api_v2/node_list_chain_style")->data);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->share_node.size(), 3u);
  EXPECT_EQ(catalog->special_node.size(), 1u);
  EXPECT_EQ(catalog->quick_node, 12);
  // Line settings come sealed for the session secret.
  EXPECT_TRUE(catalog->share_node[0].settings.startsWith("enc://"));
}

}  // namespace
}  // namespace zorvik::app
