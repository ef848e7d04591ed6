/*
 * Builds the host's alerts, shows them as Qt message boxes and reports the chosen button by its
 * position in the content's button list. The alert_text functions supply Chinese keys, which
 * make_box translates as it builds the box, so the language is the one in force at that moment.
 * QtAlerts::run then waits for the user or, in a scripted run, draws the box and takes the answer
 * from the environment. A text missing from the table is shown as it stands.
 */
#include "macos/Runner/alerts.hpp"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

// A key must match the caller's literal character for character, full-width punctuation and spaces
// included; otherwise the lookup misses and English users see the Chinese text. The table is built
// on the first call.
const std::map<QString, QString>& english() {
  static const std::map<QString, QString> table = {
      {"显示主界面", "Show Main Window"},
      {"退出", "Quit"},
      {"Zorvik 需要使用管理员权限安装一个帮助程序，用来自动化的设置系统网络代理，否则Zorvik无法正常运行",
       "Zorvik needs administrator rights to install a helper that sets the system network "
       "proxy; without it Zorvik cannot work properly"},
      {"安装", "Install"},
      {"系统代理守护进程无响应", "The system proxy helper does not respond"},
      {"打开系统登录项", "Open Startup Applications"},
      {"重新安装守护进程", "Reinstall the Helper"},
      {"取消", "Cancel"},
      {"可能是升级 macOS 后，Zorvik 的后台活动授权已失效（设置中可能仍显示为已开启）。",
       "After a system upgrade Zorvik's permission to run in the background may have lapsed "
       "(the settings may still show it as on)."},
      {"请前往「系统设置」>「通用」>「登录项与扩展」>「允许在后台」，将 Zorvik",
       "Go to Settings > Startup Applications and switch Zorvik"},
      {"的开关关闭后再重新打开；", " off and on again;"},
      {"或者点击「重新安装守护进程」。", "or choose \"Reinstall the Helper\"."},
      {"请将 Zorvik 移动到“应用程序”文件夹", "Please move Zorvik to the Applications folder"},
      {"Zorvik 的网络扩展只能在“应用程序”文件夹中运行。",
       "Zorvik's network extension only runs from the Applications folder."},
      {"请将 Zorvik 拖入“应用程序”文件夹，再从“应用程序”文件夹中重新打开。",
       "Drag Zorvik into the Applications folder and open it again from there."},
      {"如果是在 dmg 中打开的，拖动完成后可以推出 dmg。",
       "If you opened it from a disk image, you can eject the image afterwards."},
      {"打开“应用程序”文件夹", "Open the Applications Folder"},
      {"需要启用网络扩展", "The network extension needs to be enabled"},
      {"请在「系统设置」>「通用」>「登录项与扩展」>「扩展」中，",
       "Zorvik's tunnel service needs administrator approval to install;"},
      {"选择 Zorvik ，然后打开「网络拓展」的开关。",
       "choose \"Open System Settings\" and approve it in the password prompt."},
      {"打开系统设置", "Open System Settings"},
      {"需要重启电脑", "The computer needs to restart"},
      {"检测到系统内有待清理的网络拓展设置，需重启电脑以完成网络扩展的重置。",
       "Network extension settings are waiting to be cleared; restart the computer to finish "
       "resetting the network extension."},
      {"重启", "Restart"},
      {"稍后", "Later"},
  };
  return table;
}

}  // namespace

// The locale is read at each call. Unknown text comes back unchanged, so a line that is already
// translated can pass through a second time.
QString localized(const QString& text) {
  if (QLocale().language() == QLocale::Chinese) return text;
  const auto& table = english();
  auto it = table.find(text);
  return it == table.end() ? text : it->second;
}

namespace {

// Fills `buttons` in the order of alert.buttons, since Qt may arrange them differently on screen.
// The box owns the buttons, so the pointers hold only as long as the returned box lives.
std::unique_ptr<QMessageBox> make_box(const AlertContent& alert, std::vector<QAbstractButton*>& buttons) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QStringLiteral("Zorvik"));
  box->setText(localized(alert.message));
  if (!alert.informative.isEmpty()) {
    QStringList lines;
    // The table is keyed by single lines, so the joined text would not be found: each line is
    // looked up alone and the results are joined again.
    for (const auto& line : alert.informative.split('\n')) lines << localized(line);
    box->setInformativeText(lines.join('\n'));
  }
  for (const auto& b : alert.buttons) {
    buttons.push_back(box->addButton(localized(b), QMessageBox::ActionRole));
  }
  return box;
}

QPixmap draw(QMessageBox& box) {
  box.show();
  // Lets layout and paint events run before the grab; other queued events are handled here too.
  QApplication::processEvents();
  QPixmap picture = box.grab();
  box.hide();
  return picture;
}

}  // namespace

QPixmap draw_alert(const AlertContent& alert) {
  std::vector<QAbstractButton*> buttons;
  auto box = make_box(alert, buttons);
  return draw(*box);
}

int QtAlerts::run(const AlertContent& alert) {
  std::vector<QAbstractButton*> buttons;
  auto box = make_box(alert, buttons);
  const QByteArray scripted = qgetenv("ZORVIK_ALERT_ANSWER");
  if (!scripted.isEmpty()) {
    const QPixmap picture = draw(*box);
    const QString dir = qEnvironmentVariable("ZORVIK_ALERT_PICTURES");
    if (!dir.isEmpty()) {
      // Counts through the whole process, so successive alerts become alert-1.png, alert-2.png and
      // so on.
      static int count = 0;
      QDir().mkpath(dir);
      picture.save(QStringLiteral("%1/alert-%2.png").arg(dir).arg(++count), "PNG");
    }
    std::printf("alert: %s\n", qPrintable(alert.message));
    std::fflush(stdout);
    const int answer = scripted.toInt();
    // With two buttons, 0 and 1 are accepted, while 2 becomes -1, as if the alert had been closed.
    return answer >= 0 && answer < static_cast<int>(buttons.size()) ? answer : -1;
  }
  box->exec();
  // A box closed without a button matches no entry and falls through to -1.
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box->clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return -1;
}

namespace alert_text {

AlertContent install_helper() {
  return {QStringLiteral("Zorvik 需要使用管理员权限安装一个帮助程序，用来自动化的设置系统网络代理，否则Zorvik无法正常运行"),
          {},
          {QStringLiteral("安装"), QStringLiteral("退出")}};
}

// The line naming the company matches no key as a whole, so its two fixed pieces are translated
// here and the content must be built in the language it is shown in. make_box finds no entry for
// the joined line and leaves it alone; the lines around it are still keys and are translated
// there.
AlertContent helper_broken(const QString& company, const QString& detail) {
  QStringList lines{
      QStringLiteral("可能是升级 macOS 后，Zorvik 的后台活动授权已失效（设置中可能仍显示为已开启）。"),
      // Built from its pieces, each looked up on its own.
      localized(QStringLiteral("请前往「系统设置」>「通用」>「登录项与扩展」>「允许在后台」，将 Zorvik")) +
          QStringLiteral("（") + company + QStringLiteral("）") +
          localized(QStringLiteral("的开关关闭后再重新打开；")),
      QStringLiteral("或者点击「重新安装守护进程」。")};
  // What the helper itself said, so that the user sees why it failed.
  if (!detail.isEmpty()) lines << detail;
  return {QStringLiteral("系统代理守护进程无响应"), lines.join('\n'),
          {QStringLiteral("打开系统登录项"), QStringLiteral("重新安装守护进程"), QStringLiteral("取消")}};
}

AlertContent move_to_install_location() {
  return {QStringLiteral("请将 Zorvik 移动到“应用程序”文件夹"),
          QStringList{QStringLiteral("Zorvik 的网络扩展只能在“应用程序”文件夹中运行。"),
                      QStringLiteral("请将 Zorvik 拖入“应用程序”文件夹，再从“应用程序”文件夹中重新打开。"),
                      QStringLiteral("如果是在 dmg 中打开的，拖动完成后可以推出 dmg。")}
              .join('\n'),
          {QStringLiteral("打开“应用程序”文件夹"), QStringLiteral("退出")}};
}

AlertContent extension_user_approval() {
  return {QStringLiteral("需要启用网络扩展"),
          QStringList{QStringLiteral("请在「系统设置」>「通用」>「登录项与扩展」>「扩展」中，"),
                      QStringLiteral("选择 Zorvik ，然后打开「网络拓展」的开关。")}
              .join('\n'),
          {QStringLiteral("打开系统设置"), QStringLiteral("取消")}};
}

AlertContent extension_reboot() {
  return {QStringLiteral("需要重启电脑"),
          QStringLiteral("检测到系统内有待清理的网络拓展设置，需重启电脑以完成网络扩展的重置。"),
          {QStringLiteral("重启"), QStringLiteral("稍后")}};
}

}  // namespace alert_text
}  // namespace zorvik
