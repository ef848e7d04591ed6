#!/usr/bin/env python3
"""Fills App's Chinese translation file from the table below.

Run after lupdate has added new source texts:
    lupdate ui/qml ui/src -ts ui/i18n/zorvik_zh.ts -target-language zh_CN
    python3 scripts/fill_translations.py
A source text missing from the table is reported and left unfinished.
"""
import html
import re
import sys
from pathlib import Path

ZH = {
    " days to expire": "天到期",
    "About Us": "关于我们",
    "Account Limited": "使用受限",
    "Account restricted": "账号受限",
    "Agent": "代理商",
    "Announcement": "系统公告",
    "Bind Account": "绑定账号",
    "Cancle Account": "注销账号",
    "Change Email": "修改邮箱",
    "Change Nike Name": "修改昵称",
    "Change Password": "修改密码",
    "Common Issue": "常见问题",
    "Connect": "连接",
    "Connection": "连接",
    "Coupon": "优惠券",
    "Disconnect": "断开",
    "Email": "邮箱",
    "Error": "错误",
    "FeedBack Issue": "问题反馈",
    "Home": "首页",
    "Idle": "未连接",
    "Connecting": "连接中",
    "Connected": "已连接",
    "Disconnecting": "断开中",
    "Inner Error": "内部异常",
    "Invite Friend": "邀请好友",
    "Lines": "线路",
    "Loading...": "正在加载。。。",
    "Login": "登录",
    "Me": "我的",
    "My Account": "个人中心",
    "Network Error": "网络异常",
    "No line chosen": "未选择线路",
    "Page not found": "页面不存在",
    "PrivacyPolicy": "隐私政策",
    "Profit Record": "权益记录",
    "Register": "注册",
    "Remain": "剩余流量",
    "Settings": "设置",
    "Static & Exclusive": "我的专线",
    "Status": "状态",
    "Unsupported region": "不支持的地区",
    "User Agreement": "用户协议",
    "VIP Package": "VIP套餐",
    "Version too old": "版本过低",
    "Version": "版本更新",
    "Work Order": "我的工单",
    "Your Vip has expired": "vip线路套餐已过期",
    "copy": "已复制",
    "platform": "平台信息",
    "profit": "我的权益",
    "traffic packets": "流量包",
    "vip still has": "vip将在",
    # Connection page, home shells, line list, settings and information pages.
    "\t\tWe will set up an exclusive line for you, providing a fixed IP address for your use only.This line can solve various account problems caused by IP pollution. Please refer to the detailed introduction for more information":
        ".专属线路,独立的ip\n.Ip地址固定不变，可避免ip污染导致的各种账号问题\n.不限制流量,只有带宽限制\n.详细介绍请查看",
    ". New users will receive 2GB of free data, limited to daily use": ".新用户赠送2G的流量，限当天使用",
    ". The news from the internet is full of mud and sand. Please always maintain a skeptical attitude towards what you see and hear.":
        ".外网的消息，泥沙俱下，请永远保持怀疑的态度对待你的所见所闻",
    ". Using this software does not allow you to access the Internet anonymously": ".使用本软件，并不能让您可以匿名访问互联网",
    ". We have a blacklist risk control system. Visiting malicious websites or websites that pose a threat to national security can trigger risk control and result in account suspension.":
        ".我们有黑名单风控系统，访问恶意网站，或者有危害国家安全的网站，会触发风控，导致封号",
    "<Static & Exclusive>": "<定制专线>",
    "A fast, secure, and stable network proxy tool": "快速，安全，稳定的网络代理工具",
    "Account issue": "账号问题",
    "Add Rule": "添加规则",
    "Alibaba": "阿里",
    "All data is accessed through a proxy, and the data usage is relatively high.": "所有的数据都通过代理方式访问,流量消耗最快",
    "Bandwidth": "带宽",
    "Branch Base DNS": "智能分流-DNS",
    "Branch Base Rule": "智能分流-白名单",
    "Buy Now": "去购买",
    "Cancle": "取消",
    "Connecting...": "连接中...",
    "Copied": "已复制",
    "Copy Invite Code": "复制邀请码",
    "DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.":
        "根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小",
    "Default Proxy Model": "默认代理模式",
    "Delay": "延迟",
    "Direct": "不经代理",
    "Domain": "域名",
    "Edit Proxy Rule": "编辑代理规则",
    "Edit successful. It will take effect after restarting the app.": "修改成功，需重启app后生效",
    "Expired": "已到期",
    "Failed": "失败",
    "Finance issue": "财务问题",
    "Fully proxy system traffic": "增强模式,全面代理系统流量",
    "Global Proxy": "全局代理",
    "Go Share": "去邀请",
    "I Know": "我知道了",
    "If you continue to use, please purchase our VIP package. Thank you for your recognition of our product.":
        "如继续使用，请购买我们的VIP套餐",
    "If you continue to use, please purchase our data package package. Thank you for your recognition of our product.":
        "如继续使用，请购买我们的流量包套餐",
    "If you want to continue using it, please renew it at [My] - [My Line]": "如需继续使用，请至[我的]-[我的专线]页面续费",
    "Invitation rule description: \n. 1 After downloading and installing, friends need to fill in the invitation code of the inviter on the [Me - Account Binding] page. The binding will take effect after successful binding. \n. 2 Account binding only occurs once, please remind friends. \n. 3 After successful binding, both the inviter and invited friends will receive a 3-day 10G traffic benefit.":
        "邀请规则说明:\n.1好友下载安装好，需要在[我的-账号绑定]页面，填写邀请人的邀请码，绑定成功后生效\n.2账号绑定仅有一次，请提醒好友\n.3绑定成功以后,邀请人和邀请的好友，都将获得3天10G流量的福利",
    "Ip": "出口ip",
    "Keep": "保持连接",
    "Line issue": "节点问题",
    "My Invite Code": "我的邀请码",
    "New Version Available": "发现新版本",
    "New version": "新版本",
    "Note: Custom proxy rules only take effect in the smart routing proxy mode.": "提示:自定义的代理规则，仅在智能分流的代理模式下有效果",
    "Notify": "提示",
    "Ok": "确定",
    "Others": "其他",
    "Possible antivirus blockage. Please add Zorvik and zorvik_service to the exclusion list.":
        "可能是被杀毒软件拦截，请在杀毒软件中，将Zorvik 以及zorvik_service添加到信任区,如需协助，可提交工单",
    "Proxy": "代理访问",
    "Proxy Model": "代理模式",
    "Proxy Rule Type": "分流类型",
    "Quickly Connect": "一键快接",
    "Receive": "下行",
    "Refresh": "刷新",
    "Reject": "禁止访问",
    "Remain Traffic": "剩余流量",
    "Remind Me Later": "下次提醒",
    "Run Time": "运行时间",
    "Setting": "设置",
    "Skip This Version": "跳过此版本",
    "Special Line": "专线",
    "Start Failed": "启动失败",
    "The line is connected, is it disconnected?": "线路已连接，是否断开",
    "The line still has ": "线路还有",
    "Timeout": "超时",
    "Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.": "根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性",
    "Transmit": "上行",
    "Update Required": "版本已不再支持",
    "Upgrade Now": "立刻升级",
    "User's Guide": "使用指南",
    "Your current version is too old and is no longer supported. Please download the latest version from our official website:":
        "您当前的版本过旧，已不再支持使用，请前往官网下载最新版本：",
    "Your dedicated line has expired": "您的专线已过期",
    "Your dedicated line is being repaired due to a fault! You can contact our customer service or submit a work order.":
        "您的专线因故障正在修复中!可联系客服或者提交工单",
    "Your traffic has been consumed.": "您的流量已经消耗完",
    "[tun mode off]": "[tun 模式]",
    "[tun mode on]": "[tun 模式] 已开启",
    "benefits will expire in ": "权益将在",
    "buy": "购买",
    "connected": "已连接",
    "continue to use it, you can:\n 1. share our app to your friends to earn benefits \n 2. purchase our VIP \n Thank you for your recognition of our product.":
        "如继续使用，您可以:\n 1 向朋友推荐我们的产品,赚取福利\n 2 购买我们的套餐",
    "current month's package has been consumed.": "当月套餐内的流量已经消耗完",
    "day": "天后到期!",
    "home": "线路",
    "me": "我的",
    "please input domain": "请输入域名或ip段",
    "please input valid domain": "请输入有效的域名或者ip网络端",
    "renewal": "立刻续费",
    "strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to divert traffic":
        "轻度浏览器代理用户无需开启，建议搭配[智能分流-dns]模式分流",
    "under maintenance": "线路检修中",
}

ts = Path(__file__).resolve().parent.parent / "ui" / "i18n" / "zorvik_zh.ts"
text = ts.read_text(encoding="utf-8")
missing = set()


def fill(match):
    source = html.unescape(match.group(1))
    if source not in ZH:
        missing.add(source)
        return match.group(0)
    return "<source>%s</source>\n        <translation>%s</translation>" % (
        match.group(1), html.escape(ZH[source], quote=False))


text = re.sub(r"<source>(.*?)</source>\s*<translation[^>]*>.*?</translation>", fill, text,
              flags=re.S)
ts.write_text(text, encoding="utf-8")
for m in sorted(missing):
    print("no translation:", repr(m), file=sys.stderr)
sys.exit(1 if missing else 0)
