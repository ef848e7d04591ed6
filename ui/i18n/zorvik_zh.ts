<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AboutUsPage</name>
    <message>
        <location filename="../qml/pages/AboutUsPage.qml" line="38"/>
        <source>A fast, secure, and stable network proxy tool</source>
        <translation>快速，安全，稳定的网络代理工具</translation>
    </message>
</context>
<context>
    <name>CommonIssuePage</name>
    <message>
        <location filename="../qml/pages/CommonIssuePage.qml" line="53"/>
        <source>Account issue</source>
        <translation>账号问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/CommonIssuePage.qml" line="54"/>
        <source>Finance issue</source>
        <translation>财务问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/CommonIssuePage.qml" line="55"/>
        <source>Line issue</source>
        <translation>节点问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/CommonIssuePage.qml" line="56"/>
        <source>Others</source>
        <translation>其他</translation>
    </message>
</context>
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
        <location filename="../qml/pages/ConnectionPage.qml" line="26"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="307"/>
        <source>Global Proxy</source>
        <translation>全局代理</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="26"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="306"/>
        <source>Branch Base DNS</source>
        <translation>智能分流-DNS</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="26"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="305"/>
        <source>Branch Base Rule</source>
        <translation>智能分流-白名单</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="87"/>
        <source>Delay</source>
        <translation>延迟</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="119"/>
        <source>Remain Traffic</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="126"/>
        <source>Bandwidth</source>
        <translation>带宽</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="133"/>
        <source>Ip</source>
        <translation>出口ip</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="156"/>
        <source>connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="157"/>
        <source>Connecting...</source>
        <translation>连接中...</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="189"/>
        <source>Proxy Model</source>
        <translation>代理模式</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="222"/>
        <source>[tun mode on]</source>
        <translation>[tun 模式] 已开启</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="222"/>
        <source>[tun mode off]</source>
        <translation>[tun 模式]</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="223"/>
        <source>Fully proxy system traffic</source>
        <translation>增强模式,全面代理系统流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="233"/>
        <source>strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to divert traffic</source>
        <translation>轻度浏览器代理用户无需开启，建议搭配[智能分流-dns]模式分流</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="255"/>
        <source>Transmit</source>
        <translation>上行</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="256"/>
        <source>Receive</source>
        <translation>下行</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="257"/>
        <source>Run Time</source>
        <translation>运行时间</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="267"/>
        <source>renewal</source>
        <translation>立刻续费</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="277"/>
        <source>Special Line</source>
        <translation>专线</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="278"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="281"/>
        <source>benefits will expire in </source>
        <translation>权益将在</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="279"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="282"/>
        <source>day</source>
        <translation>天后到期!</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="280"/>
        <source>Expired</source>
        <translation>已到期</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="281"/>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="305"/>
        <source>Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.</source>
        <translation>根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="306"/>
        <source>DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.</source>
        <translation>根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="307"/>
        <source>All data is accessed through a proxy, and the data usage is relatively high.</source>
        <translation>所有的数据都通过代理方式访问,流量消耗最快</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="333"/>
        <source>Notify</source>
        <translation>提示</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="334"/>
        <source>The line is connected, is it disconnected?</source>
        <translation>线路已连接，是否断开</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="335"/>
        <source>Disconnect</source>
        <translation>断开</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="335"/>
        <source>Keep</source>
        <translation>保持连接</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="341"/>
        <source>Start Failed</source>
        <translation>启动失败</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="343"/>
        <source>Possible antivirus blockage. Please add Zorvik and zorvik_service to the exclusion list.</source>
        <translation>可能是被杀毒软件拦截，请在杀毒软件中，将Zorvik 以及zorvik_service添加到信任区,如需协助，可提交工单</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="344"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
</context>
<context>
    <name>CopyableText</name>
    <message>
        <location filename="../qml/CopyableText.qml" line="30"/>
        <source>copy</source>
        <translation>已复制</translation>
    </message>
</context>
<context>
    <name>DesktopHomePage</name>
    <message>
        <location filename="../qml/pages/DesktopHomePage.qml" line="11"/>
        <source>Setting</source>
        <translation>设置</translation>
    </message>
    <message>
        <location filename="../qml/pages/DesktopHomePage.qml" line="12"/>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <location filename="../qml/pages/DesktopHomePage.qml" line="17"/>
        <source>Quickly Connect</source>
        <translation>一键快接</translation>
    </message>
</context>
<context>
    <name>DocumentPage</name>
    <message>
        <location filename="../qml/pages/DocumentPage.qml" line="16"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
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
    <message>
        <location filename="../qml/pages/ErrorPage.qml" line="11"/>
        <source>Inner Error</source>
        <translation>内部异常</translation>
    </message>
</context>
<context>
    <name>HomeDialogs</name>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="37"/>
        <source>User&apos;s Guide</source>
        <translation>使用指南</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="39"/>
        <source>. Using this software does not allow you to access the Internet anonymously</source>
        <translation>.使用本软件，并不能让您可以匿名访问互联网</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="40"/>
        <source>. The news from the internet is full of mud and sand. Please always maintain a skeptical attitude towards what you see and hear.</source>
        <translation>.外网的消息，泥沙俱下，请永远保持怀疑的态度对待你的所见所闻</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="41"/>
        <source>. We have a blacklist risk control system. Visiting malicious websites or websites that pose a threat to national security can trigger risk control and result in account suspension.</source>
        <translation>.我们有黑名单风控系统，访问恶意网站，或者有危害国家安全的网站，会触发风控，导致封号</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="42"/>
        <source>. New users will receive 2GB of free data, limited to daily use</source>
        <translation>.新用户赠送2G的流量，限当天使用</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="43"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="89"/>
        <source>New Version Available</source>
        <translation>发现新版本</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="91"/>
        <source>New version</source>
        <translation>新版本</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="92"/>
        <source>Remind Me Later</source>
        <translation>下次提醒</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="93"/>
        <source>Skip This Version</source>
        <translation>跳过此版本</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="94"/>
        <location filename="../qml/HomeDialogs.qml" line="110"/>
        <source>Upgrade Now</source>
        <translation>立刻升级</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="106"/>
        <source>Update Required</source>
        <translation>版本已不再支持</translation>
    </message>
    <message>
        <location filename="../qml/HomeDialogs.qml" line="108"/>
        <source>Your current version is too old and is no longer supported. Please download the latest version from our official website:</source>
        <translation>您当前的版本过旧，已不再支持使用，请前往官网下载最新版本：</translation>
    </message>
</context>
<context>
    <name>InvitePage</name>
    <message>
        <location filename="../qml/pages/InvitePage.qml" line="30"/>
        <source>My Invite Code</source>
        <translation>我的邀请码</translation>
    </message>
    <message>
        <location filename="../qml/pages/InvitePage.qml" line="42"/>
        <source>Copy Invite Code</source>
        <translation>复制邀请码</translation>
    </message>
    <message>
        <location filename="../qml/pages/InvitePage.qml" line="61"/>
        <source>Invitation rule description: 
. 1 After downloading and installing, friends need to fill in the invitation code of the inviter on the [Me - Account Binding] page. The binding will take effect after successful binding. 
. 2 Account binding only occurs once, please remind friends. 
. 3 After successful binding, both the inviter and invited friends will receive a 3-day 10G traffic benefit.</source>
        <translation>邀请规则说明:
.1好友下载安装好，需要在[我的-账号绑定]页面，填写邀请人的邀请码，绑定成功后生效
.2账号绑定仅有一次，请提醒好友
.3绑定成功以后,邀请人和邀请的好友，都将获得3天10G流量的福利</translation>
    </message>
</context>
<context>
    <name>LaunchPage</name>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="45"/>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="52"/>
        <source>Register</source>
        <translation>注册</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="61"/>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="76"/>
        <source>Account restricted</source>
        <translation>账号受限</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="77"/>
        <source>Unsupported region</source>
        <translation>不支持的地区</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="77"/>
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
        <location filename="../qml/LineList.qml" line="58"/>
        <source>Bandwidth</source>
        <translation>带宽</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="60"/>
        <location filename="../qml/LineList.qml" line="61"/>
        <source>Delay</source>
        <translation>延迟</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="61"/>
        <source>Timeout</source>
        <translation>超时</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="96"/>
        <location filename="../qml/LineList.qml" line="200"/>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="117"/>
        <source>The line still has </source>
        <translation>线路还有</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="118"/>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="123"/>
        <source>under maintenance</source>
        <translation>线路检修中</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="211"/>
        <source>Line issue</source>
        <translation>节点问题</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="217"/>
        <source>		We will set up an exclusive line for you, providing a fixed IP address for your use only.This line can solve various account problems caused by IP pollution. Please refer to the detailed introduction for more information</source>
        <translation>.专属线路,独立的ip
.Ip地址固定不变，可避免ip污染导致的各种账号问题
.不限制流量,只有带宽限制
.详细介绍请查看</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="222"/>
        <source>&lt;Static &amp; Exclusive&gt;</source>
        <translation>&lt;定制专线&gt;</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="230"/>
        <source>buy</source>
        <translation>购买</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="238"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
</context>
<context>
    <name>MeTab</name>
    <message>
        <location filename="../qml/MeTab.qml" line="78"/>
        <source>Email</source>
        <translation>邮箱</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="87"/>
        <source>Remain</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="100"/>
        <source>vip still has</source>
        <translation>vip将在</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="101"/>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="102"/>
        <source>Your Vip has expired</source>
        <translation>vip线路套餐已过期</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="115"/>
        <source>traffic packets</source>
        <translation>流量包</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="142"/>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="143"/>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="144"/>
        <source>FeedBack Issue</source>
        <translation>问题反馈</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="147"/>
        <source>Agent</source>
        <translation>代理商</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="191"/>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="192"/>
        <source>Profit Record</source>
        <translation>权益记录</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="193"/>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="194"/>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="197"/>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="206"/>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="208"/>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="209"/>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="210"/>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="212"/>
        <source>Cancle Account</source>
        <translation>注销账号</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="220"/>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="222"/>
        <source>Version</source>
        <translation>版本更新</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="224"/>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="225"/>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <location filename="../qml/MeTab.qml" line="226"/>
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
    <message>
        <location filename="../qml/pages/PhoneHomePage.qml" line="35"/>
        <source>home</source>
        <translation>线路</translation>
    </message>
    <message>
        <location filename="../qml/pages/PhoneHomePage.qml" line="36"/>
        <source>me</source>
        <translation>我的</translation>
    </message>
</context>
<context>
    <name>PlanDialogs</name>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="16"/>
        <source>Your dedicated line is being repaired due to a fault! You can contact our customer service or submit a work order.</source>
        <translation>您的专线因故障正在修复中!可联系客服或者提交工单</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="17"/>
        <source>Your dedicated line has expired</source>
        <translation>您的专线已过期</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="18"/>
        <source>If you want to continue using it, please renew it at [My] - [My Line]</source>
        <translation>如需继续使用，请至[我的]-[我的专线]页面续费</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="19"/>
        <source>current month&apos;s package has been consumed.</source>
        <translation>当月套餐内的流量已经消耗完</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="20"/>
        <source>If you continue to use, please purchase our data package package. Thank you for your recognition of our product.</source>
        <translation>如继续使用，请购买我们的流量包套餐</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="21"/>
        <location filename="../qml/PlanDialogs.qml" line="25"/>
        <source>Your Vip has expired</source>
        <translation>vip线路套餐已过期</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="22"/>
        <location filename="../qml/PlanDialogs.qml" line="24"/>
        <source>If you continue to use, please purchase our VIP package. Thank you for your recognition of our product.</source>
        <translation>如继续使用，请购买我们的VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="23"/>
        <source>Your traffic has been consumed.</source>
        <translation>您的流量已经消耗完</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="26"/>
        <source>continue to use it, you can:
 1. share our app to your friends to earn benefits 
 2. purchase our VIP 
 Thank you for your recognition of our product.</source>
        <translation>如继续使用，您可以:
 1 向朋友推荐我们的产品,赚取福利
 2 购买我们的套餐</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="37"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="39"/>
        <location filename="../qml/PlanDialogs.qml" line="40"/>
        <source>Buy Now</source>
        <translation>去购买</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="39"/>
        <source>Go Share</source>
        <translation>去邀请</translation>
    </message>
    <message>
        <location filename="../qml/PlanDialogs.qml" line="40"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>RouteTitle</name>
    <message>
        <location filename="../qml/RouteTitle.qml" line="8"/>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="9"/>
        <source>Register</source>
        <translation>注册</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="10"/>
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="11"/>
        <source>Lines</source>
        <translation>线路</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="12"/>
        <source>Connection</source>
        <translation>连接</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="13"/>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="14"/>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="15"/>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="16"/>
        <source>FeedBack Issue</source>
        <translation>问题反馈</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="17"/>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="18"/>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="19"/>
        <source>Profit Record</source>
        <translation>权益记录</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="20"/>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="21"/>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="22"/>
        <source>Agent</source>
        <translation>代理商</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="23"/>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="24"/>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="25"/>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="26"/>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="27"/>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="28"/>
        <source>About Us</source>
        <translation>关于我们</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="29"/>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="30"/>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <location filename="../qml/RouteTitle.qml" line="31"/>
        <source>Error</source>
        <translation>错误</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="34"/>
        <source>Setting</source>
        <translation>设置</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="54"/>
        <source>Default Proxy Model</source>
        <translation>默认代理模式</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="57"/>
        <source>Global Proxy</source>
        <translation>全局代理</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="57"/>
        <source>All data is accessed through a proxy, and the data usage is relatively high.</source>
        <translation>所有的数据都通过代理方式访问,流量消耗最快</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="58"/>
        <source>Branch Base Rule</source>
        <translation>智能分流-白名单</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="58"/>
        <source>Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.</source>
        <translation>根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="59"/>
        <source>Branch Base DNS</source>
        <translation>智能分流-DNS</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="59"/>
        <source>DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.</source>
        <translation>根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="91"/>
        <source>Alibaba</source>
        <translation>阿里</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="105"/>
        <source>Edit Proxy Rule</source>
        <translation>编辑代理规则</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="108"/>
        <source>Note: Custom proxy rules only take effect in the smart routing proxy mode.</source>
        <translation>提示:自定义的代理规则，仅在智能分流的代理模式下有效果</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="128"/>
        <source>Add Rule</source>
        <translation>添加规则</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="157"/>
        <location filename="../qml/pages/SettingsPage.qml" line="196"/>
        <source>Direct</source>
        <translation>不经代理</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="157"/>
        <location filename="../qml/pages/SettingsPage.qml" line="197"/>
        <source>Reject</source>
        <translation>禁止访问</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="157"/>
        <location filename="../qml/pages/SettingsPage.qml" line="196"/>
        <source>Proxy</source>
        <translation>代理访问</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="183"/>
        <source>Domain</source>
        <translation>域名</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="188"/>
        <source>please input domain</source>
        <translation>请输入域名或ip段</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="191"/>
        <source>Proxy Rule Type</source>
        <translation>分流类型</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="214"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="225"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>SideCard</name>
    <message>
        <location filename="../qml/SideCard.qml" line="34"/>
        <source>Remain</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <location filename="../qml/SideCard.qml" line="42"/>
        <source>traffic packets</source>
        <translation>流量包</translation>
    </message>
    <message>
        <location filename="../qml/SideCard.qml" line="53"/>
        <source>Your Vip has expired</source>
        <translation>vip线路套餐已过期</translation>
    </message>
    <message>
        <location filename="../qml/SideCard.qml" line="54"/>
        <source>vip still has</source>
        <translation>vip将在</translation>
    </message>
    <message>
        <location filename="../qml/SideCard.qml" line="55"/>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <location filename="../qml/SideCard.qml" line="62"/>
        <source>Account Limited</source>
        <translation>使用受限</translation>
    </message>
</context>
<context>
    <name>SideMenu</name>
    <message>
        <location filename="../qml/SideMenu.qml" line="20"/>
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="23"/>
        <source>Static &amp; Exclusive</source>
        <translation>我的专线</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="24"/>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="25"/>
        <source>Work Order</source>
        <translation>我的工单</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="26"/>
        <source>Announcement</source>
        <translation>系统公告</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="27"/>
        <location filename="../qml/SideMenu.qml" line="28"/>
        <source>profit</source>
        <translation>我的权益</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="29"/>
        <source>Coupon</source>
        <translation>优惠券</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="30"/>
        <source>Invite Friend</source>
        <translation>邀请好友</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="34"/>
        <source>Bind Account</source>
        <translation>绑定账号</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="36"/>
        <source>Change Email</source>
        <translation>修改邮箱</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="37"/>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="38"/>
        <source>Change Nike Name</source>
        <translation>修改昵称</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="40"/>
        <source>Cancle Account</source>
        <translation>注销账号</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="41"/>
        <source>My Account</source>
        <translation>个人中心</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="42"/>
        <source>platform</source>
        <translation>平台信息</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="43"/>
        <source>Common Issue</source>
        <translation>常见问题</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="44"/>
        <source>User Agreement</source>
        <translation>用户协议</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="45"/>
        <source>PrivacyPolicy</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <location filename="../qml/SideMenu.qml" line="46"/>
        <source>About Us</source>
        <translation>关于我们</translation>
    </message>
</context>
<context>
    <name>StatusText</name>
    <message>
        <location filename="../qml/StatusText.qml" line="7"/>
        <source>Idle</source>
        <translation>未连接</translation>
    </message>
    <message>
        <location filename="../qml/StatusText.qml" line="8"/>
        <source>Connecting</source>
        <translation>连接中</translation>
    </message>
    <message>
        <location filename="../qml/StatusText.qml" line="9"/>
        <source>Connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <location filename="../qml/StatusText.qml" line="10"/>
        <source>Disconnecting</source>
        <translation>断开中</translation>
    </message>
</context>
<context>
    <name>Zorvik</name>
    <message>
        <location filename="../src/session.cpp" line="62"/>
        <location filename="../src/session.cpp" line="85"/>
        <location filename="../src/session.cpp" line="125"/>
        <source>Inner Error</source>
        <translation>内部异常</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="103"/>
        <source>Your traffic has been consumed.</source>
        <translation>您的流量已经消耗完</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="250"/>
        <location filename="../src/page_actions.cpp" line="268"/>
        <location filename="../src/session.cpp" line="79"/>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="336"/>
        <location filename="../src/page_actions.cpp" line="352"/>
        <location filename="../src/page_actions.cpp" line="367"/>
        <source>Edit successful. It will take effect after restarting the app.</source>
        <translation>修改成功，需重启app后生效</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="345"/>
        <source>please input valid domain</source>
        <translation>请输入有效的域名或者ip网络端</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="354"/>
        <location filename="../src/page_actions.cpp" line="369"/>
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="403"/>
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="239"/>
        <location filename="../src/page_actions.cpp" line="264"/>
        <location filename="../src/session.cpp" line="133"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
</context>
</TS>
