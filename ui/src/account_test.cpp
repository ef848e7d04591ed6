// Login, registration, the device account, the host entry, the account
// deletion and the account pages against the fake service.
#include "ui/src/account.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/app_prefs.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/test_support.hpp"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::FakeEventChannel;
using testing::run;
using testing::ServiceContext;
using testing::reply_of;

// Order of the members matters: root takes references to user and lines and the address of events,
// so they are declared before it and destroyed after it. ctx comes from the base class and exists
// before all of them. drain stands last and is therefore destroyed first.
struct AccountFixture : ServiceContext {
  AccountFixture() : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en") {
    bridge.did = QStringLiteral("host-did");
    // The registration and device account tests look for this value in the channel field of the
    // request body.
    ctx.globals.channel = QStringLiteral("OFFICIAL");
    root.setGlobalsReady();
    root.assetRoot = QStringLiteral(ZORVIK_APP_ASSETS);
  }
  // Sets the user only. Tests that need a stored token write it to the preferences themselves.
  void signedIn() { user.setUser(*UserAccount::fromJson(fake::fixture_user())); }
  FakeEventChannel events;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  testing::ReplyDrain drain{bridge};
};

TEST(AccountTest, InputPatterns) {
  struct Case {
    bool (*check)(const QString&);
    QString text;
    bool valid;
  };
  // The cases sit at the edges of the rules. A last domain part of one letter fails and one of two
  // passes. Passwords of 6 and 12 characters pass, 5 and 13 fail. Invite codes of 18 pass, 5 and
  // 19 fail. The longest e-mail is 250 + 6 = 256 characters.
  const Case cases[] = {
      {isValidEmail, "a.b-c@mail-x.example.com", true},
      {isValidEmail, "user@host.co", true},
      {isValidEmail, "user@host.c", false},
      {isValidEmail, "user@@host.com", false},
      {isValidEmail, "ü@host.com", false},
      {isValidEmail, QString(250, 'a') + "@x.com", false},  // over the length cap
      {isValidEmail, QString(60, 'a') + "!@x.com", false},  // long, fails quickly
      {isValidPassword, "abc12", false},
      {isValidPassword, "abc123", true},
      {isValidPassword, "abcdef123456", true},
      {isValidPassword, "abcdef1234567", false},
      {isValidPassword, "abc_123", false},
      {isValidPassword, "abc 123", false},
      {isValidInviteCode, "abcde", false},
      {isValidInviteCode, QString(18, 'A'), true},
      {isValidInviteCode, QString(19, 'A'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << c.text.toStdString();
  // Traced: "error[" + "1099" + "] : " + "bad" + "] ". Other tests compare the same format, so a
  // change to errorCodeText shows up in several places.
  EXPECT_EQ(errorCodeText(1099, "bad"), "error[1099] : bad] ");
}

TEST(AccountTest, LoginReplies) {
  struct Case {
    const char* name;
    qint64 code;
    QString dialog;
    QString notice_kind;
    QString notice_text;
    bool password_cleared;
  };
  // For the four dialog codes the expected notice is still "loading" of kind "info": login shows
  // it before sending, and the reaction to these codes sets only the dialog. The password is
  // cleared for 1006 and 1008 alone.
  const Case cases[] = {
      {"wrong password", 1006, "", "error", "Account or Password Error", true},
      {"unknown user", 1008, "", "error", "Account or Password Error", true},
      {"device limit", 1018, "device", "info", "loading", false},
      {"restricted", 1023, "restricted", "info", "loading", false},
      {"region", 1027, "region", "info", "loading", false},
      {"version", 1035, "version", "info", "loading", false},
      {"other", 1099, "", "loading", "error[1099] : nope] ", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so scripted replies, counted requests and notices of one case
    // cannot leak into the next.
    AccountFixture f;
    ASSERT_TRUE(f.started);
    f.service.script("/api_v2/user_login", reply_of(envelope(c.code, "nope")));
    SignInForm form(f.root, nullptr);
    form.setEmail("user@host.com");
    form.setPassword("abc123");
    // run gives an optional, so the comparison also fails if it comes back empty instead of false.
    EXPECT_EQ(run(form.runLogin()), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(form.dialog(), c.dialog) << c.name;
    EXPECT_EQ(f.root.notices().kind(), c.notice_kind) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice_text) << c.name;
    EXPECT_EQ(form.password().isEmpty(), c.password_cleared) << c.name;
    EXPECT_TRUE(form.submitEnabled()) << c.name;
    const auto sent = f.service.requests("/api_v2/user_login");
    // A refusal code is still a proper reply, so the failover does not repeat it. Compare
    // LoginRetriesAfterAFailedReply, where HTTP errors are repeated.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const QJsonObject body = sent[0].body->toObject();
    // QJsonObject keeps its keys sorted, so this checks which keys were sent and not the order
    // they had in the body.
    EXPECT_EQ(body.keys(), (QStringList{"device_info", "password", "user_name"})) << c.name;
    EXPECT_EQ(body["user_name"].toString(), "user@host.com");
  }
}

TEST(AccountTest, LoginChecksInputBeforeSending) {
  AccountFixture f;
  SignInForm form(f.root, nullptr);
  // The one-letter ending "c" makes this address invalid while the password is fine, so the e-mail
  // check alone is at work.
  form.setEmail("user@host.c");
  form.setPassword("abc123");
  EXPECT_EQ(run(form.runLogin()), std::optional<bool>(false));
  EXPECT_EQ(form.email(), "");
  EXPECT_EQ(f.root.notices().text(), "Email Format Error");
  form.setEmail("user@host.com");
  // Six characters, so the length is right and only the underscore is refused. The text has to
  // stay in the field, unlike the e-mail above.
  form.setPassword("abc_12");
  EXPECT_EQ(run(form.runLogin()), std::optional<bool>(false));
  EXPECT_EQ(form.password(), "abc_12");
  EXPECT_EQ(f.root.notices().text(), "Password Format Error");
  EXPECT_TRUE(f.service.requests("/api_v2/user_login").empty());
}

TEST(AccountTest, LoginSignsInAndGoesHome) {
  AccountFixture f;
  SignInForm form(f.root, nullptr);
  form.setEmail("user@host.com");
  form.setPassword("abc123");
  bool disabled_while_running = false;
  // The button is off only during the request, which cannot be seen after run returns. Every
  // setter emits changed, so the handler catches the state in between.
  QObject::connect(&form, &SignInForm::changed, [&] {
    if (!form.submitEnabled()) disabled_while_running = true;
  });
  // No reply is scripted, so the fake service answers by itself, and that answer has to lead
  // through the session setup.
  EXPECT_EQ(run(form.runLogin()), std::optional<bool>(true));
  EXPECT_TRUE(disabled_while_running);
  EXPECT_TRUE(form.submitEnabled());
  EXPECT_EQ(f.root.router().path(), "/desktop_home");
  EXPECT_EQ(f.bridge.count("setup"), 1);
  EXPECT_TRUE(readToken(f.ctx).has_value());
}

TEST(AccountTest, LoginFailsOverTenTimesThenNetworkError) {
  AccountFixture f;
  // Every host is gone: the current one, the backups and the resolve host.
  f.ctx.globals.currentHost = "https://127.0.0.1:1";
  // The resolve host is set as well, so that the failover finds no working host there either.
  f.ctx.globals.resolveHost = "https://127.0.0.1:1";
  SignInForm form(f.root, nullptr);
  form.setEmail("user@host.com");
  form.setPassword("abc123");
  // All ten attempts have to fail before login gives up, hence a much larger limit than in the
  // other login tests.
  EXPECT_EQ(run(form.runLogin(), 120000), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().kind(), "error");
  EXPECT_EQ(f.root.notices().text(), "Network Error");
  EXPECT_TRUE(form.submitEnabled());
}

TEST(AccountTest, LoginRetriesAfterAFailedReply) {
  AccountFixture f;
  // The scripted replies are used up in order: 500, then 502, then the service's own answer. That
  // makes two failed attempts and one success, hence the three requests below.
  f.service.script("/api_v2/user_login", reply_of("{}", 500));
  f.service.script("/api_v2/user_login", reply_of("{}", 502));
  SignInForm form(f.root, nullptr);
  form.setEmail("user@host.com");
  form.setPassword("abc123");
  EXPECT_EQ(run(form.runLogin()), std::optional<bool>(true));
  EXPECT_EQ(f.service.requests("/api_v2/user_login").size(), 3u);
}

TEST(AccountTest, RegistrationReplies) {
  struct Case {
    const char* name;
    qint64 code;
    QString dialog;
    QString notice_kind;
    QString notice_text;
  };
  // Codes 1010 and 1024 pass "error" as the third argument of showLoading, yet kind() remains
  // "loading". Code 1018 opens the device dialog in login but has no case in registration, so it
  // shows the code text.
  const Case cases[] = {
      {"used e-mail", 1010, "", "loading", "This email has been used, please change to another one"},
      {"bad invite", 1024, "", "loading", "Invite code Error"},
      {"region", 1027, "region", "info", "loading"},
      {"version", 1035, "version", "info", "loading"},
      {"device limit is not special here", 1018, "", "loading", "error[1018] : x] "},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    f.service.script("/api_v2/user_regist", reply_of(envelope(c.code, "x")));
    SignInForm form(f.root, nullptr);
    form.setEmail("user@host.com");
    form.setPassword("abc123");
    EXPECT_EQ(run(form.runRegister()), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(form.dialog(), c.dialog) << c.name;
    EXPECT_EQ(f.root.notices().kind(), c.notice_kind) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice_text) << c.name;
    const QJsonObject body = f.service.requests("/api_v2/user_regist")[0].body->toObject();
    // No invite was set: an empty code passes the local check and goes out as an empty inviter.
    EXPECT_EQ(body["inviter"].toString(), "") << c.name;
    EXPECT_EQ(body["channel"].toString(), "OFFICIAL") << c.name;
  }
}

TEST(AccountTest, RegistrationOfAKnownDeviceSignsInAfterTheNotice) {
  AccountFixture f;
  // The 201 reply carries a full login record, which the form has to keep for the second step.
  // Without data it would show "Inner Error" and open no dialog.
  f.service.script("/api_v2/user_regist",
                   reply_of(envelope(201, "ok", fake::fixture_login(fake::fixture_user()))));
  SignInForm form(f.root, nullptr);
  form.setEmail("user@host.com");
  form.setPassword("abc123");
  form.setInvite("abcdef");
  // False is right here, as nobody is signed in yet. The setup count of 0 below shows that the
  // engine is left alone until the user accepts.
  EXPECT_EQ(run(form.runRegister()), std::optional<bool>(false));
  EXPECT_EQ(form.dialog(), "deviceAccount");
  EXPECT_EQ(f.bridge.count("setup"), 0);
  // Sends no new registration: it signs in with the record kept from the 201 reply.
  EXPECT_EQ(run(form.runAcceptDeviceAccount()), std::optional<bool>(true));
  EXPECT_EQ(f.root.router().path(), "/desktop_home");
}

TEST(AccountTest, DeviceAccountReplies) {
  struct Case {
    const char* name;
    qint64 code;
    QString dialog;
    QString notice_text;
  };
  // The notice text is empty for the dialog codes because runDeviceAccount shows no "loading"
  // notice of its own, unlike the login form.
  const Case cases[] = {
      {"registered", 1005, "", "This device has already registered an account"},
      {"device limit", 1018, "device", ""},
      {"restricted", 1023, "restricted", ""},
      {"other", 1050, "", "error[1050] : m] "},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    f.service.script("/api_v2/user_create", reply_of(envelope(c.code, "m")));
    LaunchState state;
    EXPECT_EQ(run(runDeviceAccount(f.root, &state)), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(state.dialog(), c.dialog) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice_text) << c.name;
    // The network flag belongs to requests that got no reply at all; a refusal by the service must
    // leave it unset.
    EXPECT_FALSE(state.networkFailed());
    const QJsonObject body = f.service.requests("/api_v2/user_create")[0].body->toObject();
    EXPECT_EQ(body["channel"].toString(), "OFFICIAL");
  }
}

TEST(AccountTest, DeviceAccountWithoutAnyHostSetsNetworkFailed) {
  AccountFixture f;
  f.ctx.globals.currentHost = "https://127.0.0.1:1";
  f.ctx.globals.resolveHost = "https://127.0.0.1:1";
  LaunchState state;
  EXPECT_EQ(run(runDeviceAccount(f.root, &state), 120000), std::optional<bool>(false));
  EXPECT_TRUE(state.networkFailed());
  EXPECT_EQ(f.root.notices().text(), "Network Error");
  // Follows from the true that runDeviceAccount passes to showLoading for a network failure.
  EXPECT_TRUE(f.root.notices().tapCloses());
}

TEST(AccountTest, ResolveHostEntry) {
  AccountFixture f;
  int quits = 0;
  // Replaces the real quit with a counter, so the test process keeps running and the call can be
  // checked.
  f.root.quit = [&] { ++quits; };
  // Three ways to fail: blanks that trim to nothing, a text without a dot, and a null QString,
  // which also counts as empty.
  for (const QString& bad : {QString("   "), QString("nohost"), QString()}) {
    EXPECT_FALSE(submitResolveHost(f.root, bad));
    EXPECT_EQ(f.root.notices().text(), "Host Format Error");
  }
  // A refused host must not leave anything in the preferences; checked before the valid entry
  // writes there.
  EXPECT_FALSE(f.ctx.prefs.getString(pref::resolve_host));
  EXPECT_TRUE(submitResolveHost(f.root, "  api.example.org  "));
  // The stored value is encrypted, so it is decrypted before the comparison, which also shows that
  // the blanks around the host were removed.
  EXPECT_EQ(decryptText(*f.ctx.prefs.getString(pref::resolve_host)), std::optional<QString>("api.example.org"));
  // The quit comes from a timer 1000 ms after the entry, so the test has to wait for it; 5000
  // leaves room for a slow machine.
  EXPECT_TRUE(testing::waitUntil([&] { return quits == 1; }, 5000));
}

TEST(AccountTest, DeletionResetsToLogin) {
  AccountFixture f;
  f.signedIn();
  // signedIn stores no token, so without this line the later check that the token is gone would
  // prove nothing.
  f.prefs.set_value(pref::token, "tok");
  f.root.router().go("/desktop_home");
  // A second page on the stack makes the deletion pop before it replaces the last page; both have
  // to be gone in the end.
  f.root.router().push("/coupon_page");
  AccountDeletion deletion(f.root, nullptr);
  int done = 0;
  QObject::connect(&deletion, &AccountDeletion::done, [&] { ++done; });
  // run returns only after the pause and the change of page, so the stack can be checked at once.
  EXPECT_EQ(run(deletion.run()), std::optional<bool>(true));
  EXPECT_EQ(f.root.router().stack(), QStringList{"/login"});
  EXPECT_FALSE(f.user.hasAccount());
  EXPECT_FALSE(readToken(f.ctx));
  EXPECT_EQ(done, 1);
  // The user is cleared by now, so the expected uid comes from the fixture.
  EXPECT_EQ(f.service.requests("/api_v2/account_cancle")[0].body->toObject()["uid"].toInteger(),
            fake::fixture_user()["uid"].toInteger());
}

TEST(AccountTest, RefusedDeletionChangesNothing) {
  struct Case {
    qint64 code;
    QString kind;
    QString text;
  };
  // One code with a text of its own and one without: 1008 gives an "error" notice, while 1077
  // falls to the default and gives a "loading" notice with the code text.
  for (const auto& c : {Case{1008, "error", "Failed to cancel account. You still have active subscriptions."},
                        Case{1077, "loading", "error[1077] : no] "}}) {
    AccountFixture f;
    f.signedIn();
    f.prefs.set_value(pref::token, "tok");
    f.service.script("/api_v2/account_cancle", reply_of(envelope(c.code, "no")));
    f.root.router().go("/desktop_home");
    AccountDeletion deletion(f.root, nullptr);
    EXPECT_EQ(run(deletion.run()), std::optional<bool>(false));
    EXPECT_EQ(f.root.notices().kind(), c.kind);
    EXPECT_EQ(f.root.notices().text(), c.text);
    // Token, user and page are what a code 0 reply would take away, so all three are checked after
    // a refusal.
    EXPECT_TRUE(f.user.hasAccount());
    EXPECT_TRUE(readToken(f.ctx));
    EXPECT_EQ(f.root.router().path(), "/desktop_home");
  }
}

TEST(AccountTest, AccountPages) {
  struct Case {
    const char* name;
    QString kind;
    QString path;
    std::optional<qint64> code;  // scripted reply, or the fixture's
    QString notice;
    QString expected_invite;
  };
  // An empty code means the service's own successful answer. The invite column shows that only a
  // bind refused with 1024 clears the code. The two 1010 texts differ because the nickname page
  // sends no e-mail.
  const Case cases[] = {
      {"bind", "bind", "/api_v2/user_bind_email", {}, "Bind Sucessful", "abcdef"},
      {"bind used", "bind", "/api_v2/user_bind_email", 1010,
       "This email has been used, please change to another one", "abcdef"},
      {"bind invite refused", "bind", "/api_v2/user_bind_email", 1024, "Invite code Error", ""},
      {"e-mail", "email", "/api_v2/user_email", {}, "Change Success", "abcdef"},
      {"e-mail used", "email", "/api_v2/user_email", 1010,
       "This email has been used, please change to another one", "abcdef"},
      {"nickname", "name", "/api_v2/nick_name", {}, "Change Success", "abcdef"},
      {"nickname refused", "name", "/api_v2/nick_name", 1010, "error[1010] : r] ", "abcdef"},
      {"password", "password", "/api_v2/user_password", {}, "Change Success", "abcdef"},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    f.signedIn();
    if (c.code) f.service.script(c.path, reply_of(envelope(*c.code, "r")));
    AccountForm form(f.root, c.kind, nullptr);
    // All fields are filled for each kind, so the local checks pass everywhere; a page sends only
    // the fields of its own kind.
    form.setEmail("new@host.com");
    form.setPassword("abc123");
    form.setInvite("abcdef");
    form.setNickname("Nick");
    // The expected result follows from the case: true when no refusal is scripted, false
    // otherwise.
    EXPECT_EQ(run(form.run()), std::optional<bool>(!c.code.has_value())) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice) << c.name;
    EXPECT_EQ(form.invite(), c.expected_invite) << c.name;
    EXPECT_TRUE(form.buttonEnabled()) << c.name;
    const auto sent = f.service.requests(c.path);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // Binding is the only one of the four pages that posts; the others change existing data with
    // PUT.
    EXPECT_EQ(sent[0].method, c.kind == "bind" ? "POST" : "PUT") << c.name;
    // These replies do not supply the account, so this checks the copy that the form itself
    // changed with the value it sent.
    if (!c.code && c.kind == "email") EXPECT_EQ(f.user.account()->email, "new@host.com");
    if (!c.code && c.kind == "name") EXPECT_EQ(f.user.account()->nick_name, "Nick");
  }
}

TEST(AccountTest, AccountPagesCheckInput) {
  AccountFixture f;
  f.signedIn();
  // A new form has an empty nickname, which is what the first check needs.
  AccountForm name(f.root, "name", nullptr);
  EXPECT_EQ(run(name.run()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Input Null");
  // The setter cuts 40 characters down to 32, so a name that is too long is shortened and not
  // refused.
  name.setNickname(QString(40, 'n'));
  EXPECT_EQ(name.nickname().size(), AccountForm::max_nickname);
  AccountForm bind(f.root, "bind", nullptr);
  bind.setEmail("a@b.cd");
  bind.setPassword("abc123");
  // Three characters are too few for an invite code. E-mail and password are valid, so the run
  // gets as far as this check.
  bind.setInvite("abc");
  EXPECT_EQ(run(bind.run()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Invite code Error");
  AccountForm password(f.root, "password", nullptr);
  // Six characters, so only the space makes it invalid.
  password.setPassword("abc 12");
  EXPECT_EQ(run(password.run()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Password Format Error");
  // Asked without a path, so it covers all the requests of the three forms: bad input has to stop
  // before anything is sent.
  EXPECT_TRUE(f.service.requests().empty());
}

}  // namespace
}  // namespace zorvik::app
