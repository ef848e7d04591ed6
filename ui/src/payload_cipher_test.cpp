/*
 * Holds the cipher against two outside counterparts, the openssl program and the fake service's
 * seal, then checks what decryption refuses and what it repairs. The first test starts openssl as
 * a process, so it fails where that program is not found. The others run in the test process
 * alone.
 */
#include "ui/src/payload_cipher.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "zorvik/build_settings.hpp"

#include <QProcess>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

TEST(PayloadCipherTest, MatchesOpensslEncWithTheBuildKey) {
  const QByteArray plain = "{\"uid\":7,\"device_info\":{\"did\":\"abc\"}}";
  QProcess openssl;
  // openssl takes the key and IV as hex, so the 32 zeros below are the 16 zero bytes of the IV.
  // The -A option keeps the Base64 on one line, as encryptText gives it.
  const QByteArray key_hex =
      QByteArray(settings::payload_key.data(), settings::payload_key.size()).toHex();
  openssl.start(QStringLiteral("openssl"),
                {"enc", "-aes-256-cbc", "-K", QString::fromLatin1(key_hex), "-iv",
                 QString(32, QLatin1Char('0')), "-base64", "-A"});
  ASSERT_TRUE(openssl.waitForStarted(10000));
  openssl.write(plain);
  // openssl reads to the end of its input; with the channel left open it would not finish and the
  // wait below would time out.
  openssl.closeWriteChannel();
  ASSERT_TRUE(openssl.waitForFinished(10000));
  ASSERT_EQ(openssl.exitCode(), 0);
  const QString expected = QString::fromLatin1(openssl.readAllStandardOutput().trimmed());

  EXPECT_EQ(encryptText(QString::fromUtf8(plain)), expected);
  EXPECT_EQ(decryptText(expected), QString::fromUtf8(plain));
}

TEST(PayloadCipherTest, RoundTripsAndAgreesWithTheServiceSide) {
  // The empty text and the 16-byte text sit on block edges, where PKCS7 adds a whole block: 16
  // bytes become 32.
  const QString cases[] = {QString(), QStringLiteral("a"), QStringLiteral("exactly16bytes!!"),
                           QStringLiteral("https://127.0.0.1:8443"),
                           QStringLiteral("中文 and emoji \U0001F600")};
  for (const auto& text : cases) {
    const QString sealed = encryptText(text);
    EXPECT_EQ(sealed, QString::fromLatin1(fake::seal(text.toUtf8()))) << text.toStdString();
    EXPECT_EQ(decryptText(sealed), text) << text.toStdString();
    // A fixed IV: the same text always gives the same cipher text.
    EXPECT_EQ(encryptText(text), sealed);
  }
}

TEST(PayloadCipherTest, RefusesWhatDoesNotDecipher) {
  // These 15 bytes fill one block with a single padding byte. Changing the last cipher byte
  // garbles that whole block, the padding with it, and the fixed key and IV make the outcome the
  // same on each run.
  QByteArray sealed = encryptBytes("some plain text");
  QByteArray tampered = QByteArray::fromBase64(sealed);
  tampered[tampered.size() - 1] = static_cast<char>(tampered[tampered.size() - 1] ^ 0x5a);
  const QString cases[] = {
      QStringLiteral("%%%"),                                            // not Base64
      QStringLiteral("QUJD"),                                           // 3 bytes: not a block
      QString(),                                                        // no blocks at all
      QString::fromLatin1(tampered.toBase64()),                         // padding broken
      QString::fromLatin1(sealed) + QStringLiteral(" "),                // stray character
  };
  for (const auto& text : cases) EXPECT_FALSE(decryptText(text).has_value()) << text.toStdString();
}

TEST(PayloadCipherTest, MalformedUtf8BecomesReplacementCharacters) {
  // Starts from bytes because encryptText could not produce malformed UTF-8.
  const QByteArray sealed = encryptBytes(QByteArray("ok\xff\xfe!", 5));
  const auto text = decryptText(QString::fromLatin1(sealed));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->left(2), QStringLiteral("ok"));
  EXPECT_TRUE(text->contains(QChar(0xFFFD)));
  EXPECT_TRUE(text->endsWith(QLatin1Char('!')));
}

}  // namespace
}  // namespace zorvik::app
