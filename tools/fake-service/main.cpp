// zorvik-fake-service: the fake REST service as a program, for running App
// against it by hand. Prints its hosts and writes the test CA (to trust) and
// the self-signed certificate's MD5 (to pin).
//
//   zorvik-fake-service [--hosts N] [--ca-out FILE] [--acl FILE]
//                       [--ss-line ADDR:PORT,METHOD,PASSWORD]
//
// --ss-line makes every line of the catalogue a Shadowsocks line at that
// address (the demonstration's local ss-server).
#include "tools/fake-service/fake_service.hpp"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // Returns the argument after the first occurrence of `name`. A flag given last, with nothing
  // after it, yields the same empty string as an absent one.
  const auto option = [&args](const char* name) {
    const auto i = args.indexOf(QString::fromLatin1(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
  };
  zorvik::fake::FakeService::Options options;
  // Text that is not a number converts to 0 and is raised to 1, and 20 is cut to 8; without the
  // option the default in Options stays.
  if (const QString n = option("--hosts"); !n.isEmpty()) options.hosts = qBound(1, n.toInt(), 8);
  zorvik::fake::FakeService service(options);
  QString error;
  if (!service.start(&error)) {
    std::fprintf(stderr, "cannot start: %s\n", qPrintable(error));
    return 1;
  }
  QStringList hosts;
  for (int i = 0; i < service.host_count(); ++i) hosts << service.origin(i);
  service.set_resolve_list(hosts);
  if (const QString line = option("--ss-line"); !line.isEmpty()) {
    const QStringList parts = line.split(QLatin1Char(','));
    // Empty parts count too, and a comma inside the password makes a fourth part, so such a
    // password is refused here.
    if (parts.size() != 3) {
      std::fprintf(stderr, "--ss-line wants ADDR:PORT,METHOD,PASSWORD\n");
      return 1;
    }
    service.set_line_catalog(zorvik::fake::fixture_line_catalog(
        zorvik::fake::shadowsocks_line_settings(parts[0], parts[1], parts[2])));
  }
  if (const QString acl = option("--acl"); !acl.isEmpty()) {
    QFile file(acl);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(acl));
      return 1;
    }
    // Read once: the same bytes are served and hashed, so the announced MD5 fits the download even
    // if the file on disk changes later.
    const QByteArray content = file.readAll();
    service.set_static_file(QStringLiteral("/files/acl_platform.conf"), content);
    // Starts from the defaults because only the acl entry is to be replaced.
    QJsonObject settings = zorvik::fake::default_site_settings().toObject();
    settings.insert(QStringLiteral("acl"),
                    QJsonObject{{QStringLiteral("url"), hosts.first() + "/files/acl_platform.conf"},
                                {QStringLiteral("md5"),
                                 QString::fromLatin1(QCryptographicHash::hash(
                                     content, QCryptographicHash::Md5).toHex())}});
    service.set_site_settings(settings);
  }
  if (const QString ca = option("--ca-out"); !ca.isEmpty()) {
    QFile file(ca);
    // Opening truncates an older file, and `file` closes at the end of this block, so the PEM is
    // on disk before the host lines are printed.
    if (!file.open(QIODevice::WriteOnly) || file.write(service.pki().ca().certificate_pem) < 0) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(ca));
      return 1;
    }
  }
  for (const auto& h : hosts) std::printf("host %s\n", qPrintable(h));
  // The digest covers the DER bytes, not the PEM text, and is printed in upper-case hex.
  std::printf("self-signed %s md5 %s\n", qPrintable(service.self_signed_origin()),
              QCryptographicHash::hash(service.self_signed_certificate().toDer(),
                                       QCryptographicHash::Md5)
                  .toHex()
                  .toUpper()
                  .constData());
  // Piped output is block-buffered and exec() keeps running, so a waiting script would not see the
  // lines without this.
  std::fflush(stdout);
  return app.exec();
}
