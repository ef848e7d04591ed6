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
    <name>AccountPage</name>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="33"/>
        <source>Email</source>
        <translation>邮箱</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="39"/>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="40"/>
        <source>6-12 digit numbers with letters</source>
        <translation>6-12位数字加字母</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="47"/>
        <source>Invite Code</source>
        <translation>邀请码</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="48"/>
        <source>optional</source>
        <translation>选填</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="54"/>
        <source>NikeName</source>
        <translation>昵称</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="65"/>
        <source>Bind</source>
        <translation>绑定</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="65"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/pages/AccountPage.qml" line="76"/>
        <source>1: The bound email is only for identity verification, and the official will not send advertising emails
2: After binding the email, you can use the email to log in to the same account on multiple devices
3: Please share your account carefully as there is a limit on the number of devices that can be logged in with the same account</source>
        <translation>1:绑定的邮箱仅为了身份验证，官方不会发送广告邮件.
2:绑定邮箱后，可以使用邮箱在多台设备登录同一个账号.
3:请慎重分享您的账号，同一个账号登录的设备数量有限制.
4:输入邀请码，邀请人和被邀请人都有额外福利</translation>
    </message>
</context>
<context>
    <name>AgentPage</name>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="35"/>
        <source>New users</source>
        <translation>新增用户</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="36"/>
        <source>Orders</source>
        <translation>订单数</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="37"/>
        <source>Amount</source>
        <translation>金额</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="57"/>
        <source>Overview</source>
        <translation>总览</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="63"/>
        <source>Users brought in</source>
        <translation>推广用户</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="64"/>
        <source>VIP users</source>
        <translation>VIP用户</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="65"/>
        <source>Awaiting settlement</source>
        <translation>待结算</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="68"/>
        <source>Today</source>
        <translation>今日</translation>
    </message>
    <message>
        <location filename="../qml/pages/AgentPage.qml" line="69"/>
        <source>This month</source>
        <translation>本月</translation>
    </message>
</context>
<context>
    <name>CentreListPage</name>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="17"/>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="46"/>
        <source>No Announcements</source>
        <translation>暂无公告</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="47"/>
        <source>You don&apos;t have a coupon right now</source>
        <translation>您现在没有优惠券</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="47"/>
        <source>No Record</source>
        <translation>无记录</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="127"/>
        <location filename="../qml/pages/CentreListPage.qml" line="153"/>
        <source>Dollar</source>
        <translation>元</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="128"/>
        <source>day&apos;s VIP</source>
        <translation>天的线路套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="129"/>
        <source>Traffic Flow</source>
        <translation>流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="132"/>
        <source>expiry date:</source>
        <translation>有效期:</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="137"/>
        <source>Convert</source>
        <translation>立刻兑换</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="152"/>
        <source>buy</source>
        <translation>购买</translation>
    </message>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="153"/>
        <source>Price</source>
        <translation>金额</translation>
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
        <location filename="../qml/pages/ConnectionPage.qml" line="316"/>
        <source>Global Proxy</source>
        <translation>全局代理</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="26"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="315"/>
        <source>Branch Base DNS</source>
        <translation>智能分流-DNS</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="26"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="314"/>
        <source>Branch Base Rule</source>
        <translation>智能分流-白名单</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="93"/>
        <source>Delay</source>
        <translation>延迟</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="125"/>
        <source>Remain Traffic</source>
        <translation>剩余流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="132"/>
        <source>Bandwidth</source>
        <translation>带宽</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="139"/>
        <source>Ip</source>
        <translation>出口ip</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="165"/>
        <source>connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="166"/>
        <source>Connecting...</source>
        <translation>连接中...</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="198"/>
        <source>Proxy Model</source>
        <translation>代理模式</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="231"/>
        <source>[tun mode on]</source>
        <translation>[tun 模式] 已开启</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="231"/>
        <source>[tun mode off]</source>
        <translation>[tun 模式]</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="232"/>
        <source>Fully proxy system traffic</source>
        <translation>增强模式,全面代理系统流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="242"/>
        <source>strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to divert traffic</source>
        <translation>轻度浏览器代理用户无需开启，建议搭配[智能分流-dns]模式分流</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="264"/>
        <source>Transmit</source>
        <translation>上行</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="265"/>
        <source>Receive</source>
        <translation>下行</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="266"/>
        <source>Run Time</source>
        <translation>运行时间</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="276"/>
        <source>renewal</source>
        <translation>立刻续费</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="286"/>
        <source>Special Line</source>
        <translation>专线</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="287"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="290"/>
        <source>benefits will expire in </source>
        <translation>权益将在</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="288"/>
        <location filename="../qml/pages/ConnectionPage.qml" line="291"/>
        <source>day</source>
        <translation>天后到期!</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="289"/>
        <source>Expired</source>
        <translation>已到期</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="290"/>
        <source>VIP Package</source>
        <translation>VIP套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="314"/>
        <source>Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.</source>
        <translation>根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="315"/>
        <source>DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.</source>
        <translation>根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="316"/>
        <source>All data is accessed through a proxy, and the data usage is relatively high.</source>
        <translation>所有的数据都通过代理方式访问,流量消耗最快</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="342"/>
        <source>Notify</source>
        <translation>提示</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="343"/>
        <source>The line is connected, is it disconnected?</source>
        <translation>线路已连接，是否断开</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="344"/>
        <source>Disconnect</source>
        <translation>断开</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="344"/>
        <source>Keep</source>
        <translation>保持连接</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="350"/>
        <source>Start Failed</source>
        <translation>启动失败</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="353"/>
        <source>Possible antivirus blockage. Please add Zorvik and zorvik_service to the exclusion list.</source>
        <translation>可能是被杀毒软件拦截，请在杀毒软件中，将Zorvik 以及zorvik_service添加到信任区,如需协助，可提交工单</translation>
    </message>
    <message>
        <location filename="../qml/pages/ConnectionPage.qml" line="354"/>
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
        <location filename="../qml/pages/LaunchPage.qml" line="68"/>
        <source>SAFE,STABLE,FAST</source>
        <translation>安全,稳定,快速</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="83"/>
        <source>Accout Login</source>
        <translation>账号登录</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="89"/>
        <source>Regist Account</source>
        <translation>注册账号</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="101"/>
        <source>skip registration ,I want to try first ,GO </source>
        <translation>免注册,先试用,进入&gt;&gt;</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="103"/>
        <source>Visitor Model</source>
        <translation>游客模式</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="120"/>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="121"/>
        <source>Connection to server failed </source>
        <translation>连接服务器失败</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="122"/>
        <source>1:Please check if your local network is functioning properly</source>
        <translation>1:请检查你的本地网路是否正常</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="123"/>
        <source>2:Contact us via email or Telegram customer service to obtain a new server address </source>
        <translation>2:通过邮件或者telegram客服联系我们，获取作新的服务器地址</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="124"/>
        <source>3Customer service email: </source>
        <translation>3:客服邮箱：</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="125"/>
        <source>4:Telegram: </source>
        <translation>4:telegram:</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="126"/>
        <location filename="../qml/pages/LaunchPage.qml" line="138"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="126"/>
        <location filename="../qml/pages/LaunchPage.qml" line="138"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="137"/>
        <source>Please contact customer service to obtain the latest address</source>
        <translation>请联系客服，获取最新的服务器地址</translation>
    </message>
    <message>
        <location filename="../qml/pages/LaunchPage.qml" line="142"/>
        <source>newest server host</source>
        <translation>最新的服务器地址</translation>
    </message>
</context>
<context>
    <name>LineList</name>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="60"/>
        <source>Bandwidth</source>
        <translation>带宽</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="62"/>
        <location filename="../qml/LineList.qml" line="63"/>
        <source>Delay</source>
        <translation>延迟</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="63"/>
        <source>Timeout</source>
        <translation>超时</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="119"/>
        <source>The line still has </source>
        <translation>线路还有</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="120"/>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="125"/>
        <source>under maintenance</source>
        <translation>线路检修中</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="213"/>
        <source>Line issue</source>
        <translation>节点问题</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="219"/>
        <source>		We will set up an exclusive line for you, providing a fixed IP address for your use only.This line can solve various account problems caused by IP pollution. Please refer to the detailed introduction for more information</source>
        <translation>.专属线路,独立的ip
.Ip地址固定不变，可避免ip污染导致的各种账号问题
.不限制流量,只有带宽限制
.详细介绍请查看</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="224"/>
        <source>&lt;Static &amp; Exclusive&gt;</source>
        <translation>&lt;定制专线&gt;</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="232"/>
        <source>buy</source>
        <translation>购买</translation>
    </message>
    <message>
        <location filename="../qml/LineList.qml" line="240"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
</context>
<context>
    <name>Main</name>
    <message>
        <location filename="../qml/Main.qml" line="71"/>
        <source>Notify</source>
        <translation>提示</translation>
    </message>
    <message>
        <location filename="../qml/Main.qml" line="72"/>
        <source>After logging out of the account, it will be permanently deleted, and other devices that have already logged in to this account will also be unable to continue using it!</source>
        <translation>请注意:
 [1] 一个设备仅支持注册一个账号,再次注册将失败,可登录其他账号!
[2] 注销账号后，账号将永久删除，其他已登录此账号的设备也将无法继续使用!</translation>
    </message>
    <message>
        <location filename="../qml/Main.qml" line="73"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../qml/Main.qml" line="73"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
</context>
<context>
    <name>MarketPage</name>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="20"/>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="28"/>
        <source>Month Purchase</source>
        <translation>月套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="28"/>
        <source>Quarter Purchase</source>
        <translation>季套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="28"/>
        <source>Year Purchase</source>
        <translation>年套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="50"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="51"/>
        <source>No information available, please contact customer service for assistance.</source>
        <translation>无线路套餐信息，可联系客服解决</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="72"/>
        <source>Line Package</source>
        <translation>线路套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="109"/>
        <source>month</source>
        <translation>月</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="109"/>
        <source>day</source>
        <translation>天后到期!</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="113"/>
        <location filename="../qml/pages/MarketPage.qml" line="157"/>
        <location filename="../qml/pages/MarketPage.qml" line="215"/>
        <source>Dollar</source>
        <translation>元</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="119"/>
        <source>.We recommend using seasonal packages for the best value for money!</source>
        <translation>.推荐使用季套餐，最具性价比! </translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="121"/>
        <source>.Our line uses a stable and low latency IEPL dedicated line network, so the price is relatively expensive!</source>
        <translation>.使用稳定且低延迟的IEPL专线网络，所以价格偏贵！</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="123"/>
        <source>.We hope to keep you with stable and high-speed products, not low prices!</source>
        <translation>.我们希望留住你的是稳定和高速的产品，而非低价!</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="132"/>
        <source>Traffic package</source>
        <translation>流量套餐</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="154"/>
        <source> traffic packets</source>
        <translation>叠加流量包</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="163"/>
        <source>Overlaid use within the line package, only used to supplement traffic</source>
        <translation>流量包需在VIP线路套餐内叠加使用,仅用于补充流量</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="172"/>
        <source>Do not purchase separately</source>
        <translation>请勿单独购买</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="172"/>
        <source>&lt;Introduction to Traffic Package&gt;</source>
        <translation>&lt;流量套餐介绍&gt;</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="190"/>
        <source>.Exclusive line, independent IP, please check for details</source>
        <translation>.专属线路,独立的ip,详情请查看</translation>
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
    <name>Records</name>
    <message>
        <location filename="../qml/pages/CentreListPage.qml" line="158"/>
        <source>Order number</source>
        <translation>订单编号</translation>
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
        <location filename="../qml/pages/SettingsPage.qml" line="111"/>
        <source>Edit Proxy Rule</source>
        <translation>编辑代理规则</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="114"/>
        <source>Note: Custom proxy rules only take effect in the smart routing proxy mode.</source>
        <translation>提示:自定义的代理规则，仅在智能分流的代理模式下有效果</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="134"/>
        <source>Add Rule</source>
        <translation>添加规则</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="163"/>
        <location filename="../qml/pages/SettingsPage.qml" line="202"/>
        <source>Direct</source>
        <translation>不经代理</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="163"/>
        <location filename="../qml/pages/SettingsPage.qml" line="203"/>
        <source>Reject</source>
        <translation>禁止访问</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="163"/>
        <location filename="../qml/pages/SettingsPage.qml" line="202"/>
        <source>Proxy</source>
        <translation>代理访问</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="189"/>
        <source>Domain</source>
        <translation>域名</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="194"/>
        <source>please input domain</source>
        <translation>请输入域名或ip段</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="197"/>
        <source>Proxy Rule Type</source>
        <translation>分流类型</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="220"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/pages/SettingsPage.qml" line="231"/>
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
    <name>SignInDialogs</name>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="21"/>
        <source>Use Limited</source>
        <translation>使用受限</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="22"/>
        <source>Account Limited</source>
        <translation>使用受限</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="23"/>
        <source>Device Limited</source>
        <translation>设备受限</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="24"/>
        <source>Version Too Old</source>
        <translation>版本不支持</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="24"/>
        <source>Notify</source>
        <translation>提示</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="25"/>
        <source>We’ve detected that you’re accessing our service from an unsupported region. If you’re using a proxy tool, please disable it and try again.</source>
        <translation>检测到您在我们不支持的地区使用,如果您有其他代理工具正在运行，请关闭它以后后在试</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="26"/>
        <source>Your account has been restricted from use. For more information, you can contact us!</source>
        <translation>你的账户已被限制使用，详细情况请联系客服</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="27"/>
        <source>Email</source>
        <translation>邮箱</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="28"/>
        <source>The number of devices logged into your account exceeds the limit</source>
        <translation>你的账户登录的设备数量已超过限制</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="29"/>
        <source>Your app version is too old. Please download the latest version from our official website.</source>
        <translation>您的app版本太过老，请至我们的官网下载最新的版本!</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="30"/>
        <source>This device has registered an account before and will log in with the old account</source>
        <translation>当前设备以前注册过账号，将以旧账号登陆</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="32"/>
        <source>Go official website</source>
        <translation>访问官网</translation>
    </message>
    <message>
        <location filename="../qml/SignInDialogs.qml" line="32"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
</context>
<context>
    <name>SignInPage</name>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="37"/>
        <location filename="../qml/pages/SignInPage.qml" line="83"/>
        <source>login</source>
        <translation>登陆</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="60"/>
        <source>Email</source>
        <translation>邮箱</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="65"/>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="66"/>
        <source>6-12 digit numbers with letters</source>
        <translation>6-12位数字加字母</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="73"/>
        <source>Invite Code</source>
        <translation>邀请码</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="74"/>
        <source>optional</source>
        <translation>选填</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="83"/>
        <source>Regist Account</source>
        <translation>注册账号</translation>
    </message>
    <message>
        <location filename="../qml/pages/SignInPage.qml" line="95"/>
        <source>1: The bound email is only for identity verification, and the official will not send advertising emails
2: After binding the email, you can use the email to log in to the same account on multiple devices
3: Please share your account carefully as there is a limit on the number of devices that can be logged in with the same account</source>
        <translation>1:绑定的邮箱仅为了身份验证，官方不会发送广告邮件.
2:绑定邮箱后，可以使用邮箱在多台设备登录同一个账号.
3:请慎重分享您的账号，同一个账号登录的设备数量有限制.
4:输入邀请码，邀请人和被邀请人都有额外福利</translation>
    </message>
</context>
<context>
    <name>SpecialLinePage</name>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="28"/>
        <source>You haven&apos;t opened a Static &amp; Exclusive  line yet</source>
        <translation>您还没有定制专线</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="57"/>
        <source>Change Remark</source>
        <translation>修改备注</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="65"/>
        <source>Proxy IP location:</source>
        <translation>代理IP位置:</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="70"/>
        <source>Bandwidth:</source>
        <translation>线路带宽:</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="79"/>
        <source>The line still has </source>
        <translation>线路还有</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="79"/>
        <source> days to expire</source>
        <translation>天到期</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="84"/>
        <source>renewal</source>
        <translation>立刻续费</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="95"/>
        <source>Remark</source>
        <translation>备注</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="96"/>
        <location filename="../qml/pages/SpecialLinePage.qml" line="112"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="96"/>
        <location filename="../qml/pages/SpecialLinePage.qml" line="112"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="111"/>
        <source>Choose your purchase duration</source>
        <translation>选择您的购买时长</translation>
    </message>
    <message>
        <location filename="../qml/pages/SpecialLinePage.qml" line="125"/>
        <source>Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be purchased starting from 3 months.</source>
        <translation>由于搭建专线的成本高，并且避免被滥用，专线套餐3个月起购,续订1个月起</translation>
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
    <name>Store</name>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="183"/>
        <location filename="../qml/pages/SpecialLinePage.qml" line="110"/>
        <location filename="../qml/StoreDialogs.qml" line="48"/>
        <source>Static &amp; Exclusive</source>
        <translation>定制专线</translation>
    </message>
    <message>
        <location filename="../qml/pages/MarketPage.qml" line="190"/>
        <source>&lt;Static &amp; Exclusive&gt;</source>
        <translation>&lt;定制专线&gt;</translation>
    </message>
</context>
<context>
    <name>StoreDialogs</name>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="23"/>
        <location filename="../qml/StoreDialogs.qml" line="39"/>
        <source>Notify</source>
        <translation>提示</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="24"/>
        <source>For the security of your account, we suggest that you bind a commonly used email address</source>
        <translation>为了您的账户安全，建议您绑定一个常用邮箱</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="25"/>
        <source>Go Bind</source>
        <translation>去绑定</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="25"/>
        <source>Ignore</source>
        <translation>忽略</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="40"/>
        <source>The flow package is only available for supplementing data within the validity period of the VIP package and cannot be used independently! Your VIP package has expired. You can directly purchase a VIP package to continue using the service!</source>
        <translation>流量包仅限在vip套餐有效期内补充流量,不能单独使用!您的vip套餐已经过期,直接购买vip套餐即可继续使用!</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="41"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="49"/>
        <source>Choose your purchase duration</source>
        <translation>选择您的购买时长</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="50"/>
        <source>Ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="50"/>
        <source>Cancle</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../qml/StoreDialogs.qml" line="64"/>
        <source>Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be purchased starting from 3 months.</source>
        <translation>由于搭建专线的成本高，并且避免被滥用，专线套餐3个月起购,续订1个月起</translation>
    </message>
</context>
<context>
    <name>TicketCard</name>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="59"/>
        <source>Describe</source>
        <translation>详情</translation>
    </message>
</context>
<context>
    <name>TicketCreatePage</name>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="11"/>
        <source>Node connection issue</source>
        <translation>节点连接问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="11"/>
        <source>Static &amp; Exclusive Node issue</source>
        <translation>定制专线问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="11"/>
        <source>Recharge issue</source>
        <translation>充值问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="12"/>
        <source>App malfunction or improvement suggestions</source>
        <translation>app故障或者改进建议</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="12"/>
        <source>Customized route consultation</source>
        <translation>定制线路咨询</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="13"/>
        <source>Other questions</source>
        <translation>其他问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="33"/>
        <source>Contact Email</source>
        <translation>您的邮箱</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="34"/>
        <source>optional</source>
        <translation>选填</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="37"/>
        <source>Your trouble</source>
        <translation>您的问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="43"/>
        <source>Choose your question</source>
        <translation>选择您的问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="46"/>
        <source>Describe</source>
        <translation>问题详情</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="62"/>
        <source>Submit Work Order</source>
        <translation>提交工单</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="72"/>
        <source>Submit Success</source>
        <translation>提交成功</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="73"/>
        <source>Work order created successfully!
You can communicate with us on [My Work Order]!</source>
        <translation>工单创建成功!
可在[我的工单]中和我们沟通!</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketCreatePage.qml" line="74"/>
        <source>I Know</source>
        <translation>我知道了</translation>
    </message>
</context>
<context>
    <name>TicketDetailPage</name>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="16"/>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="27"/>
        <source>Page not found</source>
        <translation>页面不存在</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="50"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="51"/>
        <source>Order number</source>
        <translation>单号</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="52"/>
        <source>Issue</source>
        <translation>问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="55"/>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketDetailPage.qml" line="59"/>
        <source>Close Work Order</source>
        <translation>关闭工单</translation>
    </message>
</context>
<context>
    <name>TicketListPage</name>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="15"/>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="23"/>
        <source>New Order</source>
        <translation>新建工单</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="54"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="56"/>
        <source>Order number</source>
        <translation>单号</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="58"/>
        <source>Issue</source>
        <translation>问题</translation>
    </message>
    <message>
        <location filename="../qml/pages/TicketListPage.qml" line="60"/>
        <source>Status</source>
        <translation>状态</translation>
    </message>
</context>
<context>
    <name>Zorvik</name>
    <message>
        <location filename="../src/account.cpp" line="76"/>
        <location filename="../src/account.cpp" line="146"/>
        <location filename="../src/account.cpp" line="196"/>
        <location filename="../src/account.cpp" line="293"/>
        <location filename="../src/service_pages.cpp" line="158"/>
        <location filename="../src/service_pages.cpp" line="189"/>
        <location filename="../src/service_pages.cpp" line="429"/>
        <location filename="../src/service_pages.cpp" line="458"/>
        <location filename="../src/service_pages.cpp" line="621"/>
        <location filename="../src/service_pages.cpp" line="623"/>
        <location filename="../src/service_pages.cpp" line="666"/>
        <location filename="../src/session.cpp" line="62"/>
        <location filename="../src/session.cpp" line="85"/>
        <location filename="../src/session.cpp" line="125"/>
        <location filename="../src/store.cpp" line="533"/>
        <location filename="../src/store.cpp" line="544"/>
        <source>Inner Error</source>
        <translation>内部异常</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="68"/>
        <location filename="../src/account.cpp" line="138"/>
        <location filename="../src/account.cpp" line="230"/>
        <location filename="../src/account.cpp" line="239"/>
        <location filename="../src/page_actions.cpp" line="250"/>
        <location filename="../src/page_actions.cpp" line="268"/>
        <location filename="../src/session.cpp" line="79"/>
        <source>Network Error</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="80"/>
        <source>This device has already registered an account</source>
        <translation>本设备已经注册过账号</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="95"/>
        <source>Host Format Error</source>
        <translation>服务器地址格式错误</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="99"/>
        <source>set new host success,reboot app!</source>
        <translation>设置完毕，重启app生效!</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="110"/>
        <location filename="../src/account.cpp" line="274"/>
        <source>Email Format Error</source>
        <translation>邮件格式错误</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="114"/>
        <location filename="../src/account.cpp" line="280"/>
        <source>Password Format Error</source>
        <translation>密码格式错误</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="163"/>
        <source>Account or Password Error</source>
        <translation>用户名或密码错误</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="178"/>
        <location filename="../src/account.cpp" line="205"/>
        <location filename="../src/account.cpp" line="285"/>
        <location filename="../src/account.cpp" line="372"/>
        <source>Invite code Error</source>
        <translation>邀请码校验失败</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="201"/>
        <location filename="../src/account.cpp" line="349"/>
        <source>This email has been used, please change to another one</source>
        <translation>邮箱被占用，请换一个邮箱</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="226"/>
        <location filename="../src/page_actions.cpp" line="239"/>
        <location filename="../src/page_actions.cpp" line="264"/>
        <location filename="../src/service_pages.cpp" line="175"/>
        <location filename="../src/service_pages.cpp" line="286"/>
        <location filename="../src/service_pages.cpp" line="417"/>
        <location filename="../src/service_pages.cpp" line="573"/>
        <location filename="../src/service_pages.cpp" line="653"/>
        <location filename="../src/session.cpp" line="133"/>
        <location filename="../src/store.cpp" line="521"/>
        <source>Loading...</source>
        <translation>正在加载。。。</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="257"/>
        <source>Failed to cancel account. You still have active subscriptions.</source>
        <translation>注销失败，您的账号下还有未过期的资产</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="289"/>
        <location filename="../src/service_pages.cpp" line="137"/>
        <source>Input Null</source>
        <translation>未输入内容</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="367"/>
        <source>Bind Sucessful</source>
        <translation>绑定成功</translation>
    </message>
    <message>
        <location filename="../src/account.cpp" line="368"/>
        <location filename="../src/account.cpp" line="393"/>
        <source>Change Success</source>
        <translation>修改成功</translation>
    </message>
    <message>
        <location filename="../src/app_root.cpp" line="60"/>
        <source>Pay Success!</source>
        <translation>支付成功</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="162"/>
        <location filename="../src/service_pages.cpp" line="262"/>
        <source>Submit Success</source>
        <translation>提交成功</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="234"/>
        <source>Submitting</source>
        <translation>正在提交</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="257"/>
        <source>Submit Work Order Failed</source>
        <translation>提交工单失败</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="296"/>
        <location filename="../src/service_pages.cpp" line="597"/>
        <source>Loading Failed! pull to retry!</source>
        <translation>加载失败，下拉刷新!</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="309"/>
        <source>No Record</source>
        <translation>无记录</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="508"/>
        <source>Pending</source>
        <translation>待使用</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="510"/>
        <source>Used</source>
        <translation>已使用</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="512"/>
        <location filename="../src/service_pages.cpp" line="679"/>
        <source>invalid</source>
        <translation>已过期</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="606"/>
        <source>No Announcements</source>
        <translation>暂无公告</translation>
    </message>
    <message>
        <location filename="../src/service_pages.cpp" line="671"/>
        <source>Convert Success</source>
        <translation>兑换成功</translation>
    </message>
    <message>
        <location filename="../src/store.cpp" line="343"/>
        <source>Querying order</source>
        <translation>正在查询订单</translation>
    </message>
    <message>
        <location filename="../src/page_actions.cpp" line="103"/>
        <source>Your traffic has been consumed.</source>
        <translation>您的流量已经消耗完</translation>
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
        <location filename="../src/page_actions.cpp" line="408"/>
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
</context>
</TS>
