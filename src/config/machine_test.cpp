#include "config/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

NetInterface Iface(std::string name, bool up, bool loopback, std::vector<uint8_t> hw,
                   std::vector<std::vector<uint8_t>> addrs = {}) {
  NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.hardware_addr = std::move(hw);
  n.addresses = std::move(addrs);
  return n;
}

std::vector<uint8_t> V6(std::initializer_list<uint8_t> tail, bool mapped) {
  std::vector<uint8_t> a(16, 0);
  if (mapped) a[10] = a[11] = 0xff;
  std::copy(tail.begin(), tail.end(), a.end() - static_cast<long>(tail.size()));
  return a;
}

TEST(LocalIPsTest, UpNonLoopbackIPv4Only) {
  FakeMachineSource m;
  m.interfaces = std::vector<NetInterface>{
      Iface("lo", true, true, {}, {{127, 0, 0, 1}, V6({1}, false)}),
      Iface("eth0", true, false, {}, {{10, 0, 0, 1}, V6({0xfe, 0x80}, false), {10, 0, 0, 2}}),
      Iface("eth1", false, false, {}, {{10, 0, 0, 3}}),  // down
      Iface("eth2", true, false, {},
            {V6({192, 168, 1, 5}, true),  // IPv4-mapped
             {127, 0, 0, 5},              // loopback address elsewhere
             V6({127, 0, 0, 9}, true),
             V6({1}, false)}),
  };
  ScopedMachineSource scoped(&m);
  EXPECT_THAT(GetLocalIPs(), ElementsAre("10.0.0.1", "10.0.0.2", "192.168.1.5"));

  m.interfaces.reset();
  EXPECT_THAT(GetLocalIPs(), IsEmpty());
}

TEST(PrimaryMACTest, FirstNonLoopbackWithHardwareAddress) {
  struct Case {
    std::optional<std::vector<NetInterface>> ifaces;
    const char* want;
  };
  const std::vector<uint8_t> mac1 = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const std::vector<uint8_t> mac2 = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  const Case cases[] = {
      {std::vector<NetInterface>{Iface("lo", true, true, mac2), Iface("eth0", true, false, mac1)},
       "00:1a:2b:3c:4d:5e"},
      // Down interfaces count; interfaces without an address are passed over.
      {std::vector<NetInterface>{Iface("tun0", true, false, {}), Iface("eth0", false, false, mac2),
                                 Iface("eth1", true, false, mac1)},
       "de:ad:be:ef:00:01"},
      {std::vector<NetInterface>{Iface("dummy0", true, false, {0, 0, 0, 0, 0, 0}),
                                 Iface("eth1", true, false, mac1)},
       "00:1a:2b:3c:4d:5e"},
      {std::vector<NetInterface>{Iface("lo", true, true, {})}, "no-mac"},
      {std::vector<NetInterface>{}, "no-mac"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    FakeMachineSource m;
    m.interfaces = c.ifaces;
    ScopedMachineSource scoped(&m);
    EXPECT_EQ(PrimaryMAC(), c.want);
  }
}

TEST(MachineIDTest, DigestOfMacAndHostName) {
  FakeMachineSource m;  // no interfaces, host "testhost"
  ScopedMachineSource scoped(&m);
  // SHA-256("no-mac|testhost"), first 8 bytes.
  EXPECT_EQ(GetMachineID(), "e0fd13ad8f30a0b0");

  m.interfaces =
      std::vector<NetInterface>{Iface("eth0", true, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})};
  m.host_name = "myhost";
  const MachineIdentity id = GetMachineIDVerbose();
  EXPECT_EQ(id.machine_id, "6bb852b4b8c40515");  // SHA-256("00:1a:2b:3c:4d:5e|myhost")
  EXPECT_EQ(id.host_name, "myhost");
  EXPECT_EQ(id.mac, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(FormatInstanceInfo(8080),
            "MachineID: 6bb852b4b8c40515 | Host: myhost | MAC: 00:1a:2b:3c:4d:5e | "
            "Port: 8080 | Multi-Instance: true");

  // Nothing readable: "unknown|" still gives a stable id.
  m.interfaces.reset();
  m.host_name.reset();
  EXPECT_EQ(GetMachineID(), "7ad6abec8ea0bd54");
  EXPECT_EQ(GetMachineIDVerbose().host_name, "");
}

TEST(MachineSourceTest, SystemSourceListsThisMachine) {
  const SystemMachineSource system;
  util::Result<std::vector<NetInterface>> ifaces = system.Interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  for (const NetInterface& n : *ifaces) {
    EXPECT_FALSE(n.name.empty());
    for (const auto& a : n.addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << n.name;
    if (n.name == "lo") {
      EXPECT_TRUE(n.loopback);
      EXPECT_TRUE(n.hardware_addr.empty());  // all zeros counts as none
    }
  }
  util::Result<std::string> host = system.HostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(GetMachineID().size(), 16u);  // the process source is the system one
}

class InstanceLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"lock"};
  const std::string path_ = dir_.File("zovuduv.lock");
};

TEST_F(InstanceLockTest, RemovesOnlyOurOwnLock) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool removed;
  };
  const Case cases[] = {
      {"{\"pid\": " + own + ", \"port\": 8080, \"data_dir\": \"data\"}", true},
      {"{\"pid\": " + std::to_string(::getpid() + 1) + "}", false},
      {"{\"pid\": \"" + own + "\"}", false},
      {"{\"pid\": " + own, false},
      {"{\"port\": 8080}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(util::WriteFileAtomic(path_, c.text).ok());
    ReleaseInstanceLock(path_);
    EXPECT_EQ(!util::FileExists(path_), c.removed) << c.text;
  }
  std::filesystem::remove(path_);
  ReleaseInstanceLock(path_);  // missing: nothing happens
  EXPECT_FALSE(util::FileExists(path_));
}

}  // namespace
}  // namespace zovuduv::config
