#include "lx_core/utils/random.hpp"

#include <array>
#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace lx_core::utils::random {

namespace {

class ThreadRandom {
 public:
  std::uint32_t next() {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }

 private:
  void refill() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf_.data()),
                   static_cast<int>(buf_.size() * sizeof(std::uint32_t))) != 1) {
      // The OpenSSL generator failed to seed; ask the kernel directly.
      std::random_device rd;
      for (auto& w : buf_) w = rd();
    }
    pos_ = 0;
  }

  // Each generator call costs far more than the bytes it makes: ask for
  // 4 KiB at a time (a backtest's order ids draw about a dozen words each).
  std::array<std::uint32_t, 1024> buf_{};
  std::size_t pos_ = buf_.size();
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom rng;
  return rng;
}

}  // namespace

std::uint32_t secure_word() { return thread_random().next(); }

boost::uuids::uuid random_uuid() {
  auto& rng = thread_random();
  boost::uuids::uuid id{};
  for (std::size_t i = 0; i < 16; i += 4) {
    const std::uint32_t w = rng.next();
    std::memcpy(id.data + i, &w, 4);
  }
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace lx_core::utils::random
