// Allocation counts of the hot paths. This file replaces the global operator new for the
// whole test binary; counting is only switched on inside a Counting scope.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "testutil.hpp"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocs = 0;
thread_local std::size_t allocBytes = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) {
    ++allocs;
    allocBytes += n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qyl::mqtt {
namespace {

struct Counting {
  Counting() {
    allocs = 0;
    allocBytes = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
};

TEST(Allocations, DecodingAPublish) {
  Publish p{false, 1, false, "building-7/floor-3/room-12/temperature", 99, test::bytesOf(std::string(64, 'p')),
            std::nullopt};
  const test::Wire w = p.Encode(Level311);
  {
    MemoryStream warm(w);  // the error sentinels are made on first use
    ASSERT_FALSE(ReadPacket(warm, Level311, 0).err);
  }
  MemoryStream s(w);
  std::size_t n = 0;
  {
    Counting c;
    auto r = ReadPacket(s, Level311, 0);
    n = allocs;
    ASSERT_FALSE(r.err);
    // The payload is a slice of the one body buffer, not a copy of it.
    EXPECT_EQ(std::get<Publish>(*r.packet).Payload, p.Payload);
  }
  EXPECT_LE(n, 2u) << "one body buffer and the topic text";
}

TEST(Allocations, EncodingIntoAReservedBuffer) {
  Publish p{false, 1, false, "building-7/floor-3/room-12/temperature", 99, test::bytesOf(std::string(64, 'p')),
            Properties{.MessageExpiry = 60, .User = {{"k", "v"}}}};
  std::vector<std::uint8_t> out;
  out.reserve(4096);
  Counting c;
  for (int i = 0; i < 10; ++i) p.Encode(Level5, out);
  EXPECT_EQ(allocs, 0u);
}

TEST(Allocations, TopicMatchAllocatesNothing) {
  Counting c;
  bool any = false;
  any |= TopicMatch("$share/group/building-7/+/room-12/#", "building-7/floor-3/room-12/temperature");
  any |= TopicMatch("a/+/c", "a/b/c");
  EXPECT_TRUE(any);
  EXPECT_EQ(allocs, 0u);
}

TEST(Allocations, DeclaredLengthWithoutDataIsNotAllocated) {
  // 256 MiB declared, no limit, and only a few bytes actually sent.
  const test::Wire w{0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 'a'};
  MemoryStream s(w);
  Counting c;
  auto r = ReadPacket(s, Level311, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrUnexpectedEOF()));
  EXPECT_LT(allocBytes, 1u << 20);
}

TEST(Allocations, OverLimitLengthIsRefusedBeforeAllocating) {
  const test::Wire w{0x30, 0xFF, 0xFF, 0xFF, 0x7F};
  MemoryStream s(w);
  Counting c;
  auto r = ReadPacket(s, Level311, 1 << 20);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrPacketTooLarge()));
  EXPECT_LT(allocBytes, 1024u) << "only the error itself";
}

}  // namespace
}  // namespace qyl::mqtt
