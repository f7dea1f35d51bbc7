// The network file systems a keys file's folder may be on, and the warning
// that names one.

#include "orvane/trader/kept_orders/kept_orders_disk.hpp"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::trader::exchange_trader::kept_orders_disk {
namespace {

TEST(KeptOrdersDisk, NetworkFileSystemsAreKnownByTheirMagicNumbers) {
  const std::vector<std::pair<std::uint32_t, std::string>> known{
      {0x6969, "NFS"},       {0x517B, "SMB"},   {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"},
      {0x65735546, "FUSE"},  {0x01021997, "9p"}, {0x00C36400, "Ceph"}, {0x0BD00BD0, "Lustre"},
      {0x5346414F, "AFS"},
  };
  for (const auto& [magic, name] : known) EXPECT_EQ(network_kind(magic).value_or(""), name) << std::hex << magic;
  // ext4, XFS, btrfs, tmpfs, overlayfs: local.
  for (const std::uint32_t local : {0xEF53u, 0x58465342u, 0x9123683Eu, 0x01021994u, 0x794C7630u})
    EXPECT_FALSE(network_kind(local)) << std::hex << local;
}

// The folder's own file system decides: the test's folder is told as what
// it is, a folder that does not stat says nothing.
TEST(KeptOrdersDisk, TheWarningNamesTheKeysFileTheKindAndTheRemedy) {
  EXPECT_EQ(shared_disk_text("/mnt/share/keys.json", "NFS"),
            "The exchange-keys file /mnt/share/keys.json is on a network file system (NFS): the orders kept beside it "
            "in /mnt/share/keys.json.unsettled.db need file locks that reach every process that opens it, which such "
            "a disk may not give; keep the keys file on a local disk, and never use one keys file from two machines");
  const std::string folder = ::testing::TempDir();
  struct statfs fs {};
  ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
  const std::string keys = folder + "keys.json";
  const auto kind = network_kind(static_cast<std::uint32_t>(fs.f_type));
  const auto said = shared_disk_warning(keys);
  EXPECT_EQ(said.value_or(""), kind ? shared_disk_text(keys, *kind) : "");
  EXPECT_FALSE(shared_disk_warning("/no/such/folder/keys.json"));
}

}  // namespace
}  // namespace orvane::trader::exchange_trader::kept_orders_disk
