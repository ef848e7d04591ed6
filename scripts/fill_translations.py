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
    # Account and service pages: landing, login and registration, sign-in
    # dialogs, account deletion, account pages, store and checkout,
    # dedicated lines, work orders, user centre lists, agent page.
    "You don't have a coupon right now": "您现在没有优惠券",
    "You haven't opened a Static & Exclusive  line yet": "您还没有定制专线",
    "day's VIP": "天的线路套餐",
    " traffic packets": "叠加流量包",
    ".Exclusive line, independent IP, please check for details": ".专属线路,独立的ip,详情请查看",
    ".Our line uses a stable and low latency IEPL dedicated line network, so the price is relatively expensive!": ".使用稳定且低延迟的IEPL专线网络，所以价格偏贵！",
    ".We hope to keep you with stable and high-speed products, not low prices!": ".我们希望留住你的是稳定和高速的产品，而非低价!",
    ".We recommend using seasonal packages for the best value for money!": ".推荐使用季套餐，最具性价比! ",
    "1: The bound email is only for identity verification, and the official will not send advertising emails\n2: After binding the email, you can use the email to log in to the same account on multiple devices\n3: Please share your account carefully as there is a limit on the number of devices that can be logged in with the same account": "1:绑定的邮箱仅为了身份验证，官方不会发送广告邮件.\n2:绑定邮箱后，可以使用邮箱在多台设备登录同一个账号.\n3:请慎重分享您的账号，同一个账号登录的设备数量有限制.\n4:输入邀请码，邀请人和被邀请人都有额外福利",
    "1:Please check if your local network is functioning properly": "1:请检查你的本地网路是否正常",
    "2:Contact us via email or Telegram customer service to obtain a new server address ": "2:通过邮件或者telegram客服联系我们，获取作新的服务器地址",
    "3Customer service email: ": "3:客服邮箱：",
    "4:Telegram: ": "4:telegram:",
    "6-12 digit numbers with letters": "6-12位数字加字母",
    "<Introduction to Traffic Package>": "<流量套餐介绍>",
    "<Static & Exclusive>": "<定制专线>",
    "Account or Password Error": "用户名或密码错误",
    "Accout Login": "账号登录",
    "After logging out of the account, it will be permanently deleted, and other devices that have already logged in to this account will also be unable to continue using it!": "请注意:\n [1] 一个设备仅支持注册一个账号,再次注册将失败,可登录其他账号!\n[2] 注销账号后，账号将永久删除，其他已登录此账号的设备也将无法继续使用!",
    "Amount": "金额",
    "App malfunction or improvement suggestions": "app故障或者改进建议",
    "Awaiting settlement": "待结算",
    "Bandwidth:": "线路带宽:",
    "Bind Sucessful": "绑定成功",
    "Bind": "绑定",
    "Cancle": "取消",
    "Change Remark": "修改备注",
    "Change Success": "修改成功",
    "Choose your purchase duration": "选择您的购买时长",
    "Choose your question": "选择您的问题",
    "Close Work Order": "关闭工单",
    "Connection to server failed ": "连接服务器失败",
    "Contact Email": "您的邮箱",
    "Convert Success": "兑换成功",
    "Convert": "立刻兑换",
    "Customized route consultation": "定制线路咨询",
    "Describe": "问题详情",
    "Device Limited": "设备受限",
    "Do not purchase separately": "请勿单独购买",
    "Dollar": "元",
    "Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be purchased starting from 3 months.": "由于搭建专线的成本高，并且避免被滥用，专线套餐3个月起购,续订1个月起",
    "Email Format Error": "邮件格式错误",
    "Failed to cancel account. You still have active subscriptions.": "注销失败，您的账号下还有未过期的资产",
    "For the security of your account, we suggest that you bind a commonly used email address": "为了您的账户安全，建议您绑定一个常用邮箱",
    "Go Bind": "去绑定",
    "Go official website": "访问官网",
    "Host Format Error": "服务器地址格式错误",
    "I Know": "我知道了",
    "Ignore": "忽略",
    "Input Null": "未输入内容",
    "Invite Code": "邀请码",
    "Invite code Error": "邀请码校验失败",
    "Issue": "问题",
    "Line Package": "线路套餐",
    "Loading Failed! pull to retry!": "加载失败，下拉刷新!",
    "Month Purchase": "月套餐",
    "New Order": "新建工单",
    "New users": "新增用户",
    "NikeName": "昵称",
    "No Announcements": "暂无公告",
    "No Record": "无记录",
    "No information available, please contact customer service for assistance.": "无线路套餐信息，可联系客服解决",
    "Node connection issue": "节点连接问题",
    "Notify": "提示",
    "Ok": "确定",
    "Order number": "单号",
    "Orders": "订单数",
    "Other questions": "其他问题",
    "Overlaid use within the line package, only used to supplement traffic": "流量包需在VIP线路套餐内叠加使用,仅用于补充流量",
    "Overview": "总览",
    "Password Format Error": "密码格式错误",
    "Password": "密码",
    "Pay Success!": "支付成功",
    "Pending": "待使用",
    "Please contact customer service to obtain the latest address": "请联系客服，获取最新的服务器地址",
    "Price": "金额",
    "Proxy IP location:": "代理IP位置:",
    "Quarter Purchase": "季套餐",
    "Querying order": "正在查询订单",
    "Recharge issue": "充值问题",
    "Refresh": "刷新",
    "Regist Account": "注册账号",
    "Remark": "备注",
    "SAFE,STABLE,FAST": "安全,稳定,快速",
    "Static & Exclusive Node issue": "定制专线问题",
    "Submit Success": "提交成功",
    "Submit Work Order Failed": "提交工单失败",
    "Submit Work Order": "提交工单",
    "Submitting": "正在提交",
    "The flow package is only available for supplementing data within the validity period of the VIP package and cannot be used independently! Your VIP package has expired. You can directly purchase a VIP package to continue using the service!": "流量包仅限在vip套餐有效期内补充流量,不能单独使用!您的vip套餐已经过期,直接购买vip套餐即可继续使用!",
    "The line still has ": "线路还有",
    "The number of devices logged into your account exceeds the limit": "你的账户登录的设备数量已超过限制",
    "This device has already registered an account": "本设备已经注册过账号",
    "This device has registered an account before and will log in with the old account": "当前设备以前注册过账号，将以旧账号登陆",
    "This email has been used, please change to another one": "邮箱被占用，请换一个邮箱",
    "This month": "本月",
    "Time": "时间",
    "Today": "今日",
    "Traffic Flow": "流量",
    "Traffic package": "流量套餐",
    "Use Limited": "使用受限",
    "Used": "已使用",
    "Users brought in": "推广用户",
    "VIP users": "VIP用户",
    "Version Too Old": "版本不支持",
    "Visitor Model": "游客模式",
    "We’ve detected that you’re accessing our service from an unsupported region. If you’re using a proxy tool, please disable it and try again.": "检测到您在我们不支持的地区使用,如果您有其他代理工具正在运行，请关闭它以后后在试",
    "Work order created successfully!\nYou can communicate with us on [My Work Order]!": "工单创建成功!\n可在[我的工单]中和我们沟通!",
    "Year Purchase": "年套餐",
    "Your account has been restricted from use. For more information, you can contact us!": "你的账户已被限制使用，详细情况请联系客服",
    "Your app version is too old. Please download the latest version from our official website.": "您的app版本太过老，请至我们的官网下载最新的版本!",
    "Your trouble": "您的问题",
    "buy": "购买",
    "day": "天",
    "expiry date:": "有效期:",
    "invalid": "已过期",
    "login": "登陆",
    "month": "月",
    "newest server host": "最新的服务器地址",
    "optional": "选填",
    "renewal": "立刻续费",
    "set new host success,reboot app!": "设置完毕，重启app生效!",
    "skip registration ,I want to try first ,GO ": "免注册,先试用,进入>>",
}

# Texts whose Chinese differs by where they stand: (context, source).
ZH_IN_CONTEXT = {
    ("Store", "Static & Exclusive"): "定制专线",
    ("Store", "<Static & Exclusive>"): "<定制专线>",
    ("Records", "Order number"): "订单编号",
    ("TicketCard", "Describe"): "详情",
}

ts = Path(__file__).resolve().parent.parent / "ui" / "i18n" / "zorvik_zh.ts"
text = ts.read_text(encoding="utf-8")
missing = set()


def fill_context(block):
    name = html.unescape(re.search(r"<name>(.*?)</name>", block.group(0), flags=re.S).group(1))

    def fill(match):
        source = html.unescape(match.group(1))
        chinese = ZH_IN_CONTEXT.get((name, source), ZH.get(source))
        if chinese is None:
            missing.add(source)
            return match.group(0)
        return "<source>%s</source>\n        <translation>%s</translation>" % (
            match.group(1), html.escape(chinese, quote=False))

    return re.sub(r"<source>(.*?)</source>\s*<translation[^>]*>.*?</translation>", fill,
                  block.group(0), flags=re.S)


text = re.sub(r"<context>.*?</context>", fill_context, text, flags=re.S)
ts.write_text(text, encoding="utf-8")
for m in sorted(missing):
    print("no translation:", repr(m), file=sys.stderr)
sys.exit(1 if missing else 0)
