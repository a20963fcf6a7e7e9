// The bytes of every UDP datagram of the transport, in both directions:
// append datagrams (pool name, 0x00, message) and control datagrams (a
// 24-byte header, then a compact JSON body or, for Data, a sequence number,
// a time and a stored payload).
//
// Shared by the UDP clients and the server's UDP input, so it depends on
// nothing but the standard library and core's text helpers. Decoders read
// untrusted network bytes: every one is bounded by the bytes it is given and
// allocates at most copies of them; none of them throws or fails otherwise
// than by giving nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::api {

// Limits.
inline constexpr std::size_t kMaxUdpDatagram = 65507;         // the largest IPv4 UDP payload
inline constexpr std::size_t kMaxUdpControlDatagram = 4096;   // every kind with a JSON body
inline constexpr std::size_t kUdpHeaderSize = 24;
inline constexpr std::size_t kMaxUdpJsonBody = kMaxUdpControlDatagram - kUdpHeaderSize;  // 4072
inline constexpr std::size_t kMinUdpSubscribeRequest = 256;   // a Subscribe with a selection, padded
inline constexpr std::size_t kUdpDataHeaderSize = kUdpHeaderSize + 16;
inline constexpr std::size_t kMaxUdpDataMessage = kMaxUdpDatagram - kUdpDataHeaderSize;  // 65467
inline constexpr std::size_t kUdpReceiveBuffer = 65536;
// The first byte of every Lite3 document whose root is an object.
inline constexpr std::uint8_t kUdpLite3ObjectType = 0x06;
inline constexpr std::uint8_t kUdpVersion = 1;

using UdpBytes = std::vector<std::uint8_t>;
using UdpFollowId = std::array<std::uint8_t, 16>;

enum class UdpKind : std::uint8_t {
  Subscribe = 1,
  Close = 2,
  Challenge = 3,
  Progress = 4,
  Skip = 5,
  Failure = 6,
  Data = 7,
};

// The first 24 bytes of a control datagram. `kind` may hold any byte value,
// known kinds or not: the receiver decides what to drop.
struct UdpHeader {
  UdpKind kind = UdpKind::Subscribe;
  UdpFollowId id{};
  bool operator==(const UdpHeader&) const = default;
};

enum class UdpStartKind : std::uint8_t { New, Last, Since, Sequence };

// Where a follow begins; `value` means nothing for New.
struct UdpStart {
  UdpStartKind kind = UdpStartKind::New;
  std::uint64_t value = 0;
  bool operator==(const UdpStart& other) const {
    return kind == other.kind && (kind == UdpStartKind::New || value == other.value);
  }
};

struct UdpSelection {
  std::string pool;
  UdpStart start;
  bool live = false;
  bool operator==(const UdpSelection&) const = default;
};

struct UdpCookie {
  std::uint64_t expires_ms = 0;
  std::string mac;
  bool operator==(const UdpCookie&) const = default;
};

struct UdpSubscribe {
  std::optional<UdpSelection> selection;
  std::optional<UdpCookie> cookie;
  bool operator==(const UdpSubscribe&) const = default;
};

struct UdpChallenge {
  UdpCookie cookie;
  bool operator==(const UdpChallenge&) const = default;
};

struct UdpProgress {
  std::uint64_t start_seq = 0;
  std::uint64_t next_seq = 0;
  std::optional<std::uint64_t> end_seq;
  std::uint64_t lease_ms = 0;
  bool terminal = false;
  bool retention_gap = false;
  bool operator==(const UdpProgress&) const = default;
};

// With the numbers the client's records use.
enum class UdpSkipReason : std::uint8_t { Unknown = 0, Oversized = 1, Retention = 2, Pressure = 3 };

struct UdpSkip {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  UdpSkipReason reason = UdpSkipReason::Unknown;
  bool operator==(const UdpSkip&) const = default;
};

// `kind` is an error kind's name as written on the wire; checking it is the
// reader's business.
struct UdpFailure {
  std::string kind;
  std::string message;
  bool operator==(const UdpFailure&) const = default;
};

// A Data datagram's content; `message` points into the decoded bytes.
struct UdpData {
  UdpFollowId id{};
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
  std::span<const std::uint8_t> message;
};

// An append datagram split in its parts; both views point into the decoded
// bytes.
struct UdpAppend {
  std::string_view pool;
  std::span<const std::uint8_t> message;
  // The message begins with the Lite3 object type byte; else it is JSON text.
  bool lite3 = false;
};

std::string_view start_kind_name(UdpStartKind kind);
std::string_view skip_reason_name(UdpSkipReason reason);

// ---- header ----------------------------------------------------------------

std::array<std::uint8_t, kUdpHeaderSize> encode_udp_header(UdpKind kind, const UdpFollowId& id);
// The header of `datagram`: nothing when it is shorter than 24 bytes or
// bytes 0..5 are not 0x00 "TUDP" 0x01 or byte 7 is not 0.
std::optional<UdpHeader> decode_udp_header(std::span<const std::uint8_t> datagram);
// The bare 24-byte header of kind Close.
UdpBytes encode_udp_close(const UdpFollowId& id);

// ---- JSON control datagrams ------------------------------------------------
// Each encoder gives the whole datagram (header and compact body, keys in the
// wire order), or nothing when it would be longer than 4096 bytes.

std::optional<UdpBytes> encode_udp_subscribe(const UdpFollowId& id, const UdpSubscribe& subscribe);
std::optional<UdpBytes> encode_udp_challenge(const UdpFollowId& id, const UdpChallenge& challenge);
std::optional<UdpBytes> encode_udp_progress(const UdpFollowId& id, const UdpProgress& progress);
std::optional<UdpBytes> encode_udp_skip(const UdpFollowId& id, const UdpSkip& skip);
std::optional<UdpBytes> encode_udp_failure(const UdpFollowId& id, const UdpFailure& failure);

// `datagram` padded with spaces to 256 bytes when shorter.
void pad_udp_subscribe(UdpBytes& datagram);

// The compact JSON of a Selection, as the Subscribe body writes it.
std::string write_udp_selection_json(const UdpSelection& selection);

// Readers of the JSON bodies: the bytes after the header, read strictly (one
// object; every key known and given once; `null` for an optional field is
// absent; only whitespace after it). Nothing for a body longer than 4072
// bytes or one that does not read.
std::optional<UdpSubscribe> decode_udp_subscribe(std::span<const std::uint8_t> body);
std::optional<UdpChallenge> decode_udp_challenge(std::span<const std::uint8_t> body);
std::optional<UdpProgress> decode_udp_progress(std::span<const std::uint8_t> body);
std::optional<UdpSkip> decode_udp_skip(std::span<const std::uint8_t> body);
std::optional<UdpFailure> decode_udp_failure(std::span<const std::uint8_t> body);

// ---- Data datagrams --------------------------------------------------------

// Header kind 7, seq and time big-endian, then the message unchanged;
// nothing when the message is longer than 65467 bytes.
std::optional<UdpBytes> encode_udp_data(const UdpFollowId& id, std::uint64_t seq, std::uint64_t time_ns,
                                     std::span<const std::uint8_t> message);
// Nothing unless the datagram has a valid header of kind Data, at least 40
// bytes and at most 65507.
std::optional<UdpData> decode_udp_data(std::span<const std::uint8_t> datagram);

// ---- append datagrams ------------------------------------------------------

// Pool name, 0x00, message; nothing when the name is empty, holds 0x00 or
// is not UTF-8, the message is empty, or the whole is over 65507 bytes.
std::optional<UdpBytes> encode_udp_append(std::string_view pool, std::span<const std::uint8_t> message);
// The same datagram written over `out`, whose storage is reused: false (and
// `out` left as it was) where the above gives nothing.
bool encode_udp_append_into(UdpBytes& out, std::string_view pool, std::span<const std::uint8_t> message);
// Nothing for a datagram with no 0x00, an empty or non-UTF-8 pool name, or
// nothing after the 0x00.
std::optional<UdpAppend> decode_udp_append(std::span<const std::uint8_t> datagram);

}  // namespace tarnwick::api
