<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ConnectionPage</name>
    <message>
        <source>No line chosen</source>
        <translation>未选择线路</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>断开</translation>
    </message>
</context>
<context>
    <name>CopyableText</name>
    <message>
        <source>copy</source>
        <translation>已复制</translation>
    </message>
</context>
<context>
    <name>ErrorPage</name>
    <message>
        <source>Page not found</source>
        <translation>页面不存在</translation>
    </message>
    <message>
        <source>Home</source>
        <translation>首页</translation>
    </message>
</context>
<context>
    <name>LaunchPage</name>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>注册</translation>
    </message>
    <message>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <source>Account restricted</source>
        <translation>账号受限</translation>
    </message>
    <message>
        <source>Unsupported region</source>
        <translation>不支持的地区</translation>
    </message>
    <message>
        <source>Version too old</source>
        <translation>版本过低</translation>
    </message>
</context>
<context>
    <name>LineList</name>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
</context>
<context>
    <name>MeTab</name>
    <message>
        <source>Email</source>
        <translation>邮箱</translation>
    </message>
    <message>
        <source>Remain</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <source>vip still has</source>
        <translation>vip将在</translation>
    </message>
    <message>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <source>Your Vip has expired</source>
        <translation>vip线路套餐已过期</translation>
    </message>
    <message>
        <source>traffic packets</source>
        <translation>流量包</translation>
    </message>
    <message>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <source>FeedBack Issue</source>
        <translation>问题反馈</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>代理商</translation>
    </message>
    <message>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <source>Profit Record</source>
        <translation>权益记录</translation>
    </message>
    <message>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <source>Cancle Account</source>
        <translation>注销账号</translation>
    </message>
    <message>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>版本更新</translation>
    </message>
    <message>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <source>About Us</source>
        <translation>关于我们</translation>
    </message>
</context>
<context>
    <name>PhoneHomePage</name>
    <message>
        <source>Lines</source>
        <translation>线路</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>我的</translation>
    </message>
</context>
<context>
    <name>RouteTitle</name>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>注册</translation>
    </message>
    <message>
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message>
        <source>Lines</source>
        <translation>线路</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <source>FeedBack Issue</source>
        <translation>问题反馈</translation>
    </message>
    <message>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <source>Profit Record</source>
        <translation>权益记录</translation>
    </message>
    <message>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>代理商</translation>
    </message>
    <message>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <source>About Us</source>
        <translation>关于我们</translation>
    </message>
    <message>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
</context>
<context>
    <name>SideCard</name>
    <message>
        <source>Remain</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <source>traffic packets</source>
        <translation>流量包</translation>
    </message>
    <message>
        <source>Your Vip has expired</source>
        <translation>vip线路套餐已过期</translation>
    </message>
    <message>
        <source>vip still has</source>
        <translation>vip将在</translation>
    </message>
    <message>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <source>Account Limited</source>
        <translation>使用受限</translation>
    </message>
</context>
<context>
    <name>SideMenu</name>
    <message>
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <source>profit</source>
        <translation>我的权益</translation>
    </message>
    <message>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <source>Cancle Account</source>
        <translation>注销账号</translation>
    </message>
    <message>
        <source>My Account</source>
        <translation>个人中心</translation>
    </message>
    <message>
        <source>platform</source>
        <translation>平台信息</translation>
    </message>
    <message>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <source>About Us</source>
        <translation>关于我们</translation>
    </message>
</context>
<context>
    <name>StatusText</name>
    <message>
        <source>Idle</source>
        <translation>未连接</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>连接中</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <source>Disconnecting</source>
        <translation>断开中</translation>
    </message>
</context>
<context>
    <name>Zorvik</name>
    <message>
        <source>Inner Error</source>
        <translation>内部异常</translation>
    </message>
    <message>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
</context>
</TS>
