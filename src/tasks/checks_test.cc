// Reachability checks and identification against real listeners on
// loopback: closed ports, silent ports, the device simulator and sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "inventory/store_test_util.h"
#include "redfish/client.h"
#include "tasks/tasks.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/devsim/switch_sim.h"
#include "testing/listener.h"
#include "testing/sshrig.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestrov::tasks {
namespace {

using namespace std::chrono_literals;
using devsim::HttpReply;
using devsim::HttpRequest;

using testing::WaitFor;

std::shared_ptr<http::Transport> DeviceClient(bool legacy = false) {
  redfish::TransportOptions o;
  o.legacy = legacy;
  return redfish::NewHTTPClient(o);
}

// A TCP server on 127.0.0.1 that writes the given text to every
// connection, then holds it open until the test ends.
class Talker {
 public:
  explicit Talker(std::string text) : text_(std::move(text)) {
    testing::BoundSocket l = testing::ListenLoopback(8);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        (void)::send(c, text_.data(), text_.size(), MSG_NOSIGNAL);
        conns_.push_back(c);
      }
    });
  }
  ~Talker() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string text_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;  // touched by the accept thread only, until it is joined
  std::jthread thread_;
};

TEST(CheckReachTest, Table) {
  auto dell = devsim::RedfishSim::Start();
  ASSERT_TRUE(dell.ok());
  auto scenario = devsim::DellScenario::Install(**dell, {});
  ASSERT_TRUE(scenario.ok());

  // One controller whose answer to the service root the test sets.
  std::mutex mu;
  HttpReply root = HttpReply::Json(200, "{}");
  auto other = devsim::HttpsServer::Start([&](const HttpRequest& req) {
    std::lock_guard lock(mu);
    if (req.path != "/redfish/v1/") return HttpReply::Json(404, "{}");
    return root;
  });
  ASSERT_TRUE(other.ok());
  auto old = devsim::HttpsServer::Start([](const HttpRequest&) { return HttpReply::Json(200, R"({"RedfishVersion":"1.0.0"})"); },
                                        {.tls10_only = true});
  ASSERT_TRUE(old.ok());
  const std::string other_addr = fmt::format("127.0.0.1:{}", (*other)->port());
  const int closed = testing::FreePort();

  struct Case {
    std::string name;
    std::string address;
    HttpReply root;
    std::string state, message;
  };
  const Case cases[] = {
      {"simulated iDRAC", "https://127.0.0.1:" + std::to_string((*dell)->server().port()), {}, "service",
       "Redfish 1.17.0，Dell Integrated Dell Remote Access Controller"},
      {"closed port", fmt::format("127.0.0.1:{}", closed), {}, "unreachable",
       fmt::format("连不上 {} 端口：端口没有开放（连接被拒绝）", closed)},
      {"bad address", "http://[::1", {}, "unreachable", ""},
      {"version only", other_addr, HttpReply::Json(200, R"({"RedfishVersion":"1.6.0"})"), "service", "Redfish 1.6.0"},
      {"vendor only", other_addr, HttpReply::Json(200, R"({"RedfishVersion":"1.6.0","Vendor":" Lenovo "})"), "service",
       "Redfish 1.6.0，Lenovo"},
      {"root needs login", other_addr, HttpReply::Json(401, "{}"), "service", "Redfish 服务可用（服务根需要登录）"},
      {"root forbidden", other_addr, HttpReply::Json(403, "{}"), "service", "Redfish 服务可用（服务根需要登录）"},
      {"no version", other_addr, HttpReply::Json(200, R"({"Name":"Root"})"), "reachable",
       "端口可达，但 /redfish/v1/ 返回的不是 Redfish 服务根"},
      {"web page", other_addr, HttpReply{.status = 200, .body = "<html>login</html>"}, "reachable",
       "端口可达，但 /redfish/v1/ 返回的不是 Redfish 服务根"},
      {"redfish off", other_addr, HttpReply::Json(404, "{}"), "reachable",
       "端口可达，但没有 Redfish 服务（可能在 BMC 设置里关闭了）"},
      {"busy", other_addr, HttpReply::Json(503, "{}"), "reachable", "端口可达，但 Redfish 服务返回 503 Service Unavailable"},
      {"dropped", other_addr, HttpReply{.drop = true}, "reachable", "端口可达，但服务没有正常响应："},
      {"old TLS", fmt::format("127.0.0.1:{}", (*old)->port()), {}, "reachable",
       "端口可达，但服务没有正常响应：HTTPS 握手失败。老设备可在设备里勾选“允许旧版 TLS”后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      root = c.root;
    }
    auto [state, message] = checkReach(base::Context(), c.address, DeviceClient());
    EXPECT_EQ(state, c.state);
    if (c.name == "bad address" || c.name == "dropped") {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_GT(message.size(), c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }

  // The legacy flag lets the old controller through.
  EXPECT_EQ(checkReach(base::Context(), fmt::format("127.0.0.1:{}", (*old)->port()), DeviceClient(true)),
            (Reach{"service", "Redfish 1.0.0"}));

  // A port that accepts and never speaks: the caller's limit ends it.
  testing::SilentListener silent;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 800ms);
  auto start = base::Clock::now();
  Reach r = checkReach(ctx, silent.address(), DeviceClient());
  cancel();
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(r, (Reach{"reachable", "端口可达，但服务没有正常响应：连接超时，没有响应"}));
}

TEST(CheckSSHTest, Table) {
  Talker late("Welcome\r\nNotice: authorised use only\r\nSSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
  std::string eleven;
  for (int i = 0; i < 10; ++i) eleven += fmt::format("line {}\n", i);
  Talker too_late(eleven + "SSH-2.0-Late\n");
  Talker not_ssh("HTTP/1.1 400 Bad Request\r\n\r\n");
  Talker no_newline("SSH-2.0-dropbear");
  int closed = testing::FreePort();

  EXPECT_EQ(checkSSH(base::Context(), late.address()),
            (Reach{"service", "SSH 服务可用（SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3）"}));
  auto port_of = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 1500ms);
  EXPECT_EQ(checkSSH(ctx, too_late.address()),
            (Reach{"reachable", "端口 " + port_of(too_late.address()) + " 可达，但没有收到 SSH 服务的响应"}));
  EXPECT_EQ(checkSSH(ctx, not_ssh.address()),
            (Reach{"reachable", "端口 " + port_of(not_ssh.address()) + " 可达，但没有收到 SSH 服务的响应"}));
  cancel();
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), 800ms);
  auto start = base::Clock::now();
  EXPECT_EQ(checkSSH(ctx2, no_newline.address()).first, "reachable");
  EXPECT_LT(base::Clock::now() - start, 5s);
  cancel2();
  EXPECT_EQ(checkSSH(base::Context(), fmt::format("127.0.0.1:{}", closed)),
            (Reach{"unreachable", fmt::format("连不上 SSH 端口 {}：端口没有开放（连接被拒绝）", closed)}));
  EXPECT_EQ(checkSSH(base::Context(), "").first, "unreachable");

  // Real servers: OpenSSH where the machine can run it, and the simulated
  // switch's SSH server.
  if (testing::SshdRig::Available()) {
    auto sshd = testing::SshdRig::Start();
    ASSERT_TRUE(sshd.ok()) << sshd.error().Text();
    Reach real = checkSSH(base::Context(), (*sshd)->address());
    EXPECT_EQ(real.first, "service");
    EXPECT_TRUE(real.second.starts_with("SSH 服务可用（SSH-2.0-OpenSSH_")) << real.second;
  }
  auto sw = devsim::SwitchServer::Start({.vendor = "ios"});
  ASSERT_TRUE(sw.ok());
  Reach ios = checkSSH(base::Context(), (*sw)->address());
  EXPECT_EQ(ios.first, "service");
  EXPECT_TRUE(ios.second.starts_with("SSH 服务可用（SSH-2.0-")) << ios.second;
}

TEST(DescribeNetErrTest, Table) {
  auto net = [](std::string text, auto set) {
    auto d = std::make_shared<http::NetError>();
    set(*d);
    return base::Error::WithDetail(std::move(text), d);
  };
  EXPECT_EQ(describeNetErr(net("dial tcp nas01: Name or service not known", [](auto& d) { d.resolve = true; })),
            "主机名解析失败");
  EXPECT_EQ(describeNetErr(net("dial tcp: i/o timeout", [](auto& d) { d.timeout = true; })), "连接超时，没有响应");
  EXPECT_EQ(describeNetErr(base::Wrap(base::ErrDeadlineExceeded(), "GET x: ")), "连接超时，没有响应");
  EXPECT_EQ(describeNetErr(base::Error::New("dial tcp: Connection refused")), "端口没有开放（连接被拒绝）");
  EXPECT_EQ(describeNetErr(base::Error::New("dial tcp: Network is unreachable")), "网络不通（没有到该地址的路由）");
  EXPECT_EQ(describeNetErr(base::Error::New("something else")), "something else");
}

// A manager over a real device library, with the probes and the
// identification the test chooses.
class ChecksTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(Options&)>& adjust = nullptr) {
    Options o;
    o.devices = lib.store.get();
    o.settings = [this] {
      appdata::Settings s = appdata::Defaults();
      s.output_dir = out.path();
      return s;
    };
    o.publish = [this](std::string_view name, const base::OrderedJson& v) {
      std::lock_guard lock(mu_);
      if (name == "device") devices_.push_back(v);
    };
    o.logger = &logger_;
    o.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Sleep(10ms); };
    if (adjust) adjust(o);
    manager = New(std::move(o));
  }
  void TearDown() override { manager.reset(); }

  std::string Add(inventory::Patch p) {
    auto d = lib.store->Add(p);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Text());
    return d.ok() ? d->id : "";
  }
  std::string AddServer(const std::string& addr, std::string password = "secret") {
    inventory::Patch p = inventory::ServerAt(addr, "甲公司");
    p.user = "admin";
    p.password = std::move(password);
    return Add(p);
  }
  inventory::Status Status(const std::string& id) { return lib.store->Get(id)->status; }
  // The reach states this device was announced with, in order.
  std::vector<std::string> Announced(const std::string& id, const char* field) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out_states;
    for (const auto& v : devices_) {
      if (v["id"] == id) out_states.push_back(v["status"].value(field, ""));
    }
    return out_states;
  }

  inventory::StoreFixture lib;
  testing::TempDir out;
  std::unique_ptr<Manager> manager;
  base::StringWriter log_text_;
  base::Logger logger_{&log_text_, base::Level::kDebug};
  std::mutex mu_;
  std::vector<base::OrderedJson> devices_;
};

TEST_F(ChecksTest, ServersSwitchesAndDevicesWithoutAddress) {
  auto dell = devsim::RedfishSim::Start();
  ASSERT_TRUE(dell.ok());
  auto scenario = devsim::DellScenario::Install(**dell, {});
  ASSERT_TRUE(scenario.ok());
  auto sw = devsim::SwitchServer::Start({.vendor = "vrp"});
  ASSERT_TRUE(sw.ok());
  int closed = testing::FreePort();

  std::string server = AddServer(fmt::format("127.0.0.1:{}", (*dell)->server().port()));
  std::string gone = AddServer(fmt::format("127.0.0.1:{}", closed));
  inventory::Patch np;
  np.type = "network";
  np.mgmt_ip = (*sw)->address();
  np.user = "admin";
  np.password = "x";
  std::string sw_id = Add(np);
  inventory::Patch hp;
  hp.host_ip = "10.1.1.1";
  hp.customer = "乙公司";
  std::string host_only = Add(hp);
  Start();

  EXPECT_EQ(manager->Check({server, gone, sw_id, host_only, server, "no-such-device"}), 5);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& id : {server, gone, sw_id, host_only}) {
      if (Status(id).reach == "checking" || !Status(id).checked_at) return false;
    }
    return true;
  }));
  EXPECT_EQ(Status(server).reach, "service");
  EXPECT_EQ(Status(server).reach_message, "Redfish 1.17.0，Dell Integrated Dell Remote Access Controller");
  EXPECT_EQ(Status(gone).reach, "unreachable");
  EXPECT_EQ(Status(sw_id).reach, "service");
  EXPECT_TRUE(Status(sw_id).reach_message.starts_with("SSH 服务可用（SSH-2.0-")) << Status(sw_id).reach_message;
  EXPECT_EQ(Status(host_only).reach, "");
  EXPECT_EQ(Status(host_only).reach_message, "没有填写管理口 IP");
  // Announced first as checking, then with the outcome.
  ASSERT_TRUE(WaitFor([&] { return Announced(server, "reach").size() >= 2; }));
  EXPECT_EQ(Announced(server, "reach"), (std::vector<std::string>{"checking", "service"}));
  // Checks leave the login state alone and never log in.
  EXPECT_EQ(Status(server).login, "");
  EXPECT_EQ((*dell)->logins(), 0);
}

TEST_F(ChecksTest, SixteenAtOnceAndNoDeviceTwice) {
  std::mutex gate_mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, peak{0}, calls{0};
  Start([&](Options& o) {
    o.check = [&](const base::Context&, const std::string&, std::shared_ptr<http::Transport>) -> Reach {
      int now = ++running;
      ++calls;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock lock(gate_mu);
      cv.wait_for(lock, 30s, [&] { return open; });
      --running;
      return {"reachable", "ok"};
    };
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(AddServer(fmt::format("10.9.0.{}", i + 1)));
  EXPECT_EQ(manager->Check(ids), 20);
  ASSERT_TRUE(WaitFor([&] { return running.load() == Manager::kCheckSlots; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.load(), 16);
  // Busy devices are not checked again, nor identified, nor collected.
  EXPECT_EQ(manager->Check({ids[0], ids[19]}), 0);
  auto identifying = manager->Identify({ids[0]});
  EXPECT_EQ(identifying.started, 0);
  ASSERT_EQ(identifying.skips.size(), 1u);
  EXPECT_EQ(identifying.skips[0].reason, "正在检查或识别");
  EXPECT_EQ(identifying.skips[0].label, "甲公司 10.9.0.1");
  auto collecting = manager->StartCollect({ids[0]});
  ASSERT_EQ(collecting.skips.size(), 1u);
  EXPECT_EQ(collecting.skips[0].reason, "正在检查或识别，请完成后再收集");
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& id : ids) {
      if (Status(id).reach != "reachable") return false;
    }
    return true;
  }));
  EXPECT_EQ(peak.load(), 16);
  EXPECT_EQ(calls.load(), 20);
  // Once done, a device can be checked again.
  ASSERT_TRUE(WaitFor([&] { return manager->Check({ids[0]}) == 1; }));
  manager.reset();  // before the probe's state goes
}

TEST_F(ChecksTest, CollectingDevicesAreNotChecked) {
  std::mutex gate_mu;
  std::condition_variable_any cv;
  bool done = false;
  std::atomic<int> probes{0};
  Start([&](Options& o) {
    o.collect = [&](const base::Context& ctx, const drivers::Request&) -> base::Result<collect::Result> {
      std::unique_lock lock(gate_mu);
      cv.wait(lock, ctx.StopToken(), [&] { return done; });
      return base::Error::New("设备没有响应");
    };
    o.check = [&](const base::Context&, const std::string&, std::shared_ptr<http::Transport>) -> Reach {
      ++probes;
      return {"service", "x"};
    };
  });
  std::string id = AddServer("10.9.1.1");
  ASSERT_EQ(manager->StartCollect({id}).tasks.size(), 1u);
  EXPECT_EQ(manager->Check({id}), 0);
  auto identifying = manager->Identify({id});
  ASSERT_EQ(identifying.skips.size(), 1u);
  EXPECT_EQ(identifying.skips[0].reason, "正在收集，收集完成后会自动回填型号和序列号");
  {
    std::lock_guard lock(gate_mu);
    done = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return !manager->Busy(); }));
  EXPECT_EQ(probes.load(), 0);
  manager.reset();  // before the collection's state goes
}

TEST_F(ChecksTest, IdentifyServersAndAWrongPassword) {
  auto dell = devsim::RedfishSim::Start();
  ASSERT_TRUE(dell.ok());
  auto scenario = devsim::DellScenario::Install(**dell, {});
  ASSERT_TRUE(scenario.ok());
  auto wrong = devsim::RedfishSim::Start();
  ASSERT_TRUE(wrong.ok());
  auto wrong_scenario = devsim::DellScenario::Install(**wrong, {});
  ASSERT_TRUE(wrong_scenario.ok());
  auto unknown = devsim::RedfishSim::Start({.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"});
  ASSERT_TRUE(unknown.ok());
  int closed = testing::FreePort();

  std::string good = AddServer(fmt::format("127.0.0.1:{}", (*dell)->server().port()));
  std::string bad = AddServer(fmt::format("127.0.0.1:{}", (*wrong)->server().port()), "not-the-password");
  std::string other = AddServer(fmt::format("127.0.0.1:{}", (*unknown)->server().port()));
  std::string gone = AddServer(fmt::format("127.0.0.1:{}", closed));
  Start();

  auto started = manager->Identify({good, bad, other, gone, "no-such-device"});
  EXPECT_EQ(started.started, 4);
  EXPECT_TRUE(started.skips.empty());
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& id : {good, bad, other, gone}) {
      if (Status(id).login == "checking" || !Status(id).login_at) return false;
    }
    return true;
  }, 60s));

  auto d = *lib.store->Get(good);
  EXPECT_EQ(d.vendor, "Dell");
  EXPECT_EQ(d.model, "PowerEdge R750");
  EXPECT_EQ(d.serial, "ABC1234");
  EXPECT_EQ(d.firmware, "7.00.00.00");
  EXPECT_EQ(d.hostname, "web01");
  EXPECT_EQ(d.status.login, "ok");
  EXPECT_EQ(d.status.login_message, "");
  EXPECT_EQ(d.status.reach, "service");
  EXPECT_TRUE(d.status.checked_at.has_value());
  EXPECT_EQ((*dell)->logouts(), 1);
  ASSERT_TRUE(WaitFor([&] { return Announced(good, "login").size() >= 2; }));
  EXPECT_EQ(Announced(good, "login").front(), "checking");
  EXPECT_EQ(Announced(good, "login").back(), "ok");

  auto b = lib.store->Get(bad)->status;
  EXPECT_EQ(b.login, "auth_failed");
  EXPECT_TRUE(b.login_message.starts_with("认证失败：")) << b.login_message;
  EXPECT_EQ(b.reach, "");  // an authentication failure says nothing of reachability

  auto o = lib.store->Get(other)->status;
  EXPECT_EQ(o.login, "ok");
  EXPECT_EQ(o.login_message, "已登录；这个品牌没有专用驱动，收集时用标准 Redfish（诊断数据和证据快照）");

  auto g = lib.store->Get(gone)->status;
  EXPECT_EQ(g.login, "failed");
  EXPECT_EQ(g.reach, "unreachable");
  EXPECT_EQ(g.reach_message, "端口没有开放（连接被拒绝）");
  EXPECT_FALSE(g.login_message.empty());

  // The failed account is not tried again until it changes.
  const int logins = (*wrong)->logins();
  auto again = manager->Identify({bad});
  EXPECT_EQ(again.started, 0);
  ASSERT_EQ(again.skips.size(), 1u);
  EXPECT_EQ(again.skips[0].reason, "上次登录认证失败。为避免账号被锁定，请先修改账号或密码");
  EXPECT_EQ(again.skips[0].device_id, bad);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*wrong)->logins(), logins);

  inventory::Patch fix;
  fix.password = "secret";
  ASSERT_TRUE(lib.store->Update({bad}, fix).ok());
  EXPECT_EQ(manager->Identify({bad}).started, 1);
  ASSERT_TRUE(WaitFor([&] { return Status(bad).login == "ok"; }, 60s));
  EXPECT_EQ(lib.store->Get(bad)->serial, "ABC1234");
}

TEST_F(ChecksTest, IdentifySwitchStoresItsHostKey) {
  auto sw = devsim::SwitchServer::Start({.vendor = "vrp", .password = "VrpPass#1"});
  ASSERT_TRUE(sw.ok()) << sw.error().Text();
  inventory::Patch p;
  p.customer = "甲公司";
  p.type = "network";
  p.mgmt_ip = (*sw)->address();
  p.user = "admin";
  p.password = "VrpPass#1";
  std::string id = Add(p);
  Start();
  EXPECT_EQ(manager->Identify({id}).started, 1);
  ASSERT_TRUE(WaitFor([&] { return Status(id).login == "ok" || Status(id).login == "failed"; }, 60s));
  auto d = *lib.store->Get(id);
  EXPECT_EQ(d.status.login, "ok") << d.status.login_message;
  EXPECT_EQ(d.vendor, "Huawei");
  EXPECT_FALSE(d.serial.empty());
  EXPECT_EQ(d.ssh_host_key, (*sw)->fingerprint());
  EXPECT_EQ(d.status.login_message, "");
}

TEST_F(ChecksTest, ShutdownClearsIdentificationsInFlight) {
  std::atomic<int> entered{0};
  Start([&](Options& o) {
    o.identify = [&](const base::Context& ctx, const drivers::Request&) -> base::Result<drivers::Identity> {
      ++entered;
      (void)ctx.Sleep(60s);
      return base::Wrap(ctx.Err(), "登录：");
    };
  });
  std::string id = AddServer("10.9.2.1");
  EXPECT_EQ(manager->Identify({id}).started, 1);
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
  EXPECT_EQ(Status(id).login, "checking");
  manager->Shutdown(10s);
  EXPECT_EQ(Status(id).login, "");
  EXPECT_FALSE(Status(id).login_at.has_value());
  EXPECT_EQ(manager->Check({id}), 0);  // nothing starts after shutdown
  manager.reset();
}

}  // namespace
}  // namespace kestrov::tasks
