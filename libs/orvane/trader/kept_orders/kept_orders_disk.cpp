/*
 * Compares the type number statfs reports for the keys file's folder with a fixed table and, on a
 * match, builds the warning around the name found. A file system outside the table gives no
 * warning.
 */
#include "orvane/trader/kept_orders/kept_orders_disk.hpp"

#include <sys/vfs.h>

#include <array>
#include <utility>

namespace orvane::trader::exchange_trader::kept_orders_disk {

namespace {

// The file systems whose locks or shared memory may not reach another
// machine's processes (or, for FUSE, depend on what serves it: sshfs, a
// cloud drive). Their statfs magic numbers, as Linux defines them.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 14> kNetworkKinds{{
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB2"},
    {0x65735546, "FUSE"},
    {0x01021997, "9p"},
    {0x00C36400, "Ceph"},
    {0x0BD00BD0, "Lustre"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x73757245, "Coda"},
    {0x564C, "NCP"},
    {0x47504653, "GPFS"},
    {0x786F4256, "VirtualBox shared folder"},
}};

// Cuts at the last slash: "keys" gives ".", "/keys" gives "/" and "/a/b/keys" gives "/a/b".
// Without the root case "/keys" would give an empty path, which statfs refuses.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string_view> network_kind(std::uint32_t type) {
  for (const auto& [magic, name] : kNetworkKinds)
    if (magic == type) return name;
  return std::nullopt;
}

std::optional<std::string> shared_disk_warning(const std::string& keys_path) {
  const std::string folder = folder_of(keys_path);
  struct statfs fs {};
  // The folder is asked, not the file, so the keys file need not exist yet.
  if (::statfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // The cast keeps the low 32 bits, so 0xFF534D42 still matches where f_type is signed and holds
  // it as a negative number.
  const auto kind = network_kind(static_cast<std::uint32_t>(fs.f_type));
  if (!kind) return std::nullopt;
  return shared_disk_text(keys_path, *kind);
}

std::string shared_disk_text(const std::string& keys_path, std::string_view kind) {
  return "The exchange-keys file " + keys_path + " is on a network file system (" + std::string(kind) +
         "): the orders kept beside it in " + keys_path +
         ".unsettled.db need file locks that reach every process that opens it, which such a disk may not give; "
         "keep the keys file on a local disk, and never use one keys file from two machines";
}

}  // namespace orvane::trader::exchange_trader::kept_orders_disk
