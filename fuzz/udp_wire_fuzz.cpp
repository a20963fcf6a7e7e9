// libFuzzer target for one decoder of the UDP datagram format, chosen at
// build time with -DUDP_DECODER=<name> (header, subscribe, challenge,
// progress, skip, failure, data, append). Decoding must never read outside
// the input, and whatever decodes must encode again and decode to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/udp_wire.hpp"

using namespace tarnwick::api;

namespace {

#define UDP_DECODER_IS(name) (std::strcmp(UDP_DECODER_NAME, #name) == 0)
#define UDP_STR2(x) #x
#define UDP_STR(x) UDP_STR2(x)
#define UDP_DECODER_NAME UDP_STR(UDP_DECODER)

void require(bool ok) {
  if (!ok) std::abort();
}

// A JSON body: decoded, re-encoded, decoded again to the same record.
template <typename Decode, typename Encode>
void body_round_trip(std::span<const std::uint8_t> body, Decode decode, Encode encode) {
  auto record = decode(body);
  if (!record) return;
  const api::UdpFollowId id{};
  auto datagram = encode(id, *record);
  if (!datagram) return;  // a record may re-encode longer (escapes) than it read
  auto again = decode(std::span<const std::uint8_t>(*datagram).subspan(api::kUdpHeaderSize));
  require(again && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  std::vector<std::uint8_t> copy(data, data + size);
  const std::span<const std::uint8_t> in(copy.data(), copy.size());
  if (UDP_DECODER_IS(header)) {
    auto header = api::decode_udp_header(in);
    if (header) {
      const auto encoded = api::encode_udp_header(header->kind, header->id);
      require(std::memcmp(encoded.data(), copy.data(), api::kUdpHeaderSize) == 0);
    }
  } else if (UDP_DECODER_IS(subscribe)) {
    body_round_trip(in, api::decode_udp_subscribe, api::encode_udp_subscribe);
  } else if (UDP_DECODER_IS(challenge)) {
    body_round_trip(in, api::decode_udp_challenge, api::encode_udp_challenge);
  } else if (UDP_DECODER_IS(progress)) {
    body_round_trip(in, api::decode_udp_progress, api::encode_udp_progress);
  } else if (UDP_DECODER_IS(skip)) {
    body_round_trip(in, api::decode_udp_skip, api::encode_udp_skip);
  } else if (UDP_DECODER_IS(failure)) {
    body_round_trip(in, api::decode_udp_failure, api::encode_udp_failure);
  } else if (UDP_DECODER_IS(data)) {
    auto d = api::decode_udp_data(in);
    if (d) {
      auto encoded = api::encode_udp_data(d->id, d->seq, d->time_ns, d->message);
      require(encoded && *encoded == copy);
    }
  } else if (UDP_DECODER_IS(append)) {
    auto a = api::decode_udp_append(in);
    if (a) {
      require(!a->pool.empty() && !a->message.empty());
      require(a->pool.size() + 1 + a->message.size() == size);
    }
  } else {
    std::abort();
  }
  return 0;
}
