// libFuzzer target for the packet reader. The first input byte picks the protocol level (and a
// maximum packet size); the rest is a stream of frames read one after another. Everything that
// decodes is re-encoded and decoded again, and must come back the same; the non-blocking path
// (ParseFixedHeader + DecodePacket) must agree with ReadPacket frame for frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/properties_json.hpp"
#include "mqtt/topic.hpp"

using namespace qyl::mqtt;

namespace {

[[noreturn]] void failCheck(const char* what) {
  std::fprintf(stderr, "readpacket_fuzz: %s\n", what);
  std::abort();
}

// What a packet decoded at `level` must look like after one encode/decode round: level 4
// carries only the CONNACK and SUBACK codes it can express, and no reason on acknowledgements.
Packet expectedAfterRoundTrip(Packet p, std::uint8_t level) {
  if (level != Level311) return p;
  if (auto* c = std::get_if<Connack>(&p)) c->ReasonCode = ConnackReturnCode(c->ReasonCode);
  if (auto* s = std::get_if<Suback>(&p)) {
    for (auto& code : s->ReasonCodes) code = code <= 2 ? code : 0x80;
  }
  if (auto* a = std::get_if<Ack>(&p)) a->ReasonCode = 0;
  return p;
}

void checkProperties(const std::optional<Properties>& p) {
  if (!p) return;
  auto back = PropertiesFromJSON(PropertiesToJSON(*p));
  if (!back || !(*back == *p)) failCheck("properties JSON round trip");
}

void exercise(const Packet& pkt, std::uint8_t level) {
  // The level a packet is written with: a CONNECT carries its own.
  const std::uint8_t wlevel = std::holds_alternative<Connect>(pkt) ? std::get<Connect>(pkt).Version : level;
  std::vector<std::uint8_t> wire;
  EncodePacket(pkt, wlevel, wire);
  MemoryStream s(wire);
  ReadResult again = ReadPacket(s, wlevel, 0);
  if (again.err) {
    std::fprintf(stderr, "re-decode failed: %s\n", again.err->Text().c_str());
    failCheck("re-encoded packet does not decode");
  }
  if (again.size != wire.size() || s.offset() != wire.size()) failCheck("re-encoded size");
  if (!(*again.packet == expectedAfterRoundTrip(pkt, wlevel))) failCheck("round trip changed the packet");

  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.Props; }) checkProperties(x.Props);
        if constexpr (std::is_same_v<T, Connect>) {
          if (x.Will) checkProperties(x.Will->Props);
        }
        if constexpr (std::is_same_v<T, Subscribe>) {
          for (const auto& sub : x.Subscriptions) {
            const bool valid = ValidTopicFilter(sub.Filter);
            const auto sh = ParseShared(sub.Filter);
            if (valid && sh.shared && (sh.group.empty() || sh.filter.empty())) failCheck("shared filter parts");
            (void)TopicMatch(sub.Filter, sub.Filter);
            (void)TopicMatch(sub.Filter, "a/b/c");
          }
        }
        if constexpr (std::is_same_v<T, Publish>) {
          // A valid name used as a filter matches itself.
          if (!x.Topic.empty() && !ParseShared(x.Topic).shared && ValidTopicFilter(x.Topic) &&
              !TopicMatch(x.Topic, x.Topic)) {
            failCheck("topic does not match itself");
          }
          (void)TopicMatch("#", x.Topic);
          (void)TopicMatch("+/+/#", x.Topic);
        }
      },
      pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t level = (data[0] & 1) ? Level5 : Level311;
  // Bit 1 turns on a small maximum so that the size refusal is exercised too.
  const std::uint32_t maxSize = (data[0] & 2) ? 64 : 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  MemoryStream stream(in, (data[0] >> 2) & 7);  // also vary how the stream hands bytes out
  std::size_t off = 0;
  while (true) {
    ReadResult r = ReadPacket(stream, level, maxSize);

    // The same frame through the non-blocking path.
    auto h = ParseFixedHeader(in.subspan(off));
    if (!h) {
      if (!r.err || r.err->Text() != h.error().Text()) failCheck("header error differs");
      break;
    }
    if (!*h) {
      if (!r.err) failCheck("ReadPacket read a packet ParseFixedHeader calls incomplete");
      break;
    }
    const FixedHeader fh = **h;
    if (auto st = CheckPacketSize(fh.total(), maxSize); !st) {
      if (!r.err || r.err->Text() != st.error().Text() || r.size != fh.total()) failCheck("size check differs");
      break;
    }
    if (in.size() - off < fh.total()) {
      if (!r.err || !r.err->Is(ErrUnexpectedEOF())) failCheck("truncated body not reported");
      break;
    }
    auto p = DecodePacket(fh.type, fh.flags, Bytes::Copy(in.subspan(off + fh.headerLen, fh.remaining)), level);
    if (r.size != fh.total()) failCheck("sizes differ");
    if (p.has_value() != !r.err) failCheck("paths disagree on success");
    if (!p) {
      if (p.error().Text() != r.err->Text()) failCheck("paths disagree on the error");
      break;
    }
    if (!(*p == *r.packet)) failCheck("paths decoded different packets");
    exercise(*r.packet, level);
    off += fh.total();
  }
  return 0;
}
