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
