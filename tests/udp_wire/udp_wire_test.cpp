/*
 * Pins the UDP datagram formats down to single bytes, with no socket or server involved. Most
 * tests encode a value, compare the bytes or the JSON text with a literal, then decode and expect
 * the same value back, so a matching mistake in writer and reader still shows against the literal.
 * Hand-written bodies go straight to the decoders to fix what is refused. Control bodies are
 * decoded without the 24-byte header, which callers strip first, while the Data and Append
 * decoders take the whole datagram. The tests share helpers but no state, so they run in any
 * order.
 */
#include "api/udp_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/udp_build.hpp"

namespace tarnwick::api {
namespace {

// Sixteen different byte values, so an id that is shifted, reversed or cut short cannot compare
// equal by luck as an all-zero id could.
UdpFollowId counting_id() {
  UdpFollowId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// A view, not a copy: the text must outlive the span. The length comes from the string_view, so a
// std::string with embedded zeros passes whole, whereas a bare literal would stop at its first
// zero.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Needs a datagram of at least kUdpHeaderSize bytes, since the begin iterator is moved without a
// check; callers therefore assert that encoding succeeded first.
std::string body_text(const UdpBytes& datagram) {
  return std::string(datagram.begin() + kUdpHeaderSize, datagram.end());
}

TEST(UdpWireHeader, CloseIsTheBareHeaderAndHeadersAreCheckedByteByByte) {
  const UdpBytes close = encode_udp_close(counting_id());
  // Eight fixed bytes, then the id: a zero, four letters, 1, the kind (2 for Close) and a reserved
  // zero. A Close has no body, so these 24 bytes are the entire datagram.
  const UdpBytes expected{0, 'T', 'U', 'D', 'P', 1, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(close, expected);
  auto header = decode_udp_header(close);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, UdpKind::Close);
  EXPECT_EQ(header->id, counting_id());

  // Each corrupted byte of the fixed part, and a short datagram, refuse it.
  for (std::size_t at : {0u, 1u, 4u, 5u, 7u}) {
    // A fresh copy each round keeps the corruptions from adding up, so each refusal is due to one
    // byte. Flipping the lowest bit always changes the value, for example 1 to 0 at offset 5.
    // Offset 6 is left out because the kind may take other values.
    UdpBytes bad = close;
    bad[at] ^= 1;
    EXPECT_FALSE(decode_udp_header(bad)) << at;
  }
  EXPECT_FALSE(decode_udp_header(std::span(close).first(23)));
  // Unknown kinds still decode; the receiver drops them.
  UdpBytes unknown = close;
  unknown[6] = 42;
  // The decoder keeps the raw number in the enum even when no enumerator matches, so code that
  // switches on the kind needs a path for values it does not know.
  ASSERT_TRUE(decode_udp_header(unknown));
  EXPECT_EQ(static_cast<int>(decode_udp_header(unknown)->kind), 42);
}

TEST(UdpWireSubscribe, FirstRequestOfALiveFollowIsPaddedTo256) {
  UdpSubscribe request{UdpSelection{"events", UdpStart{UdpStartKind::New, 0}, true}, std::nullopt};
  auto encoded = encode_udp_subscribe(counting_id(), request);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(body_text(*encoded), R"({"selection":{"pool":"events","start":{"kind":"new"},"live":true}})");
  // 24 header bytes plus 66 of JSON. The plain encoder does not pad; build_udp_subscribe adds the
  // remaining 166 spaces to reach 256.
  EXPECT_EQ(encoded->size(), 90u);
  auto built = build_udp_subscribe(counting_id(), request);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 256u);
  EXPECT_EQ(std::string(built->begin() + 90, built->end()), std::string(166, ' '));
  // The padding is part of the body handed to the reader, which works only because JSON allows
  // whitespace after the value. Any other filler would be refused as trailing text.
  auto read = decode_udp_subscribe(std::span(*built).subspan(kUdpHeaderSize));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, request);

  // The renewal is `{}`, 26 bytes, and reads back as neither field.
  auto renewal = encode_udp_subscribe(counting_id(), UdpSubscribe{});
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->size(), 26u);
  // Comparing the result directly with a value also covers failure: a decode that gave nothing is
  // unequal to any UdpSubscribe.
  EXPECT_EQ(decode_udp_subscribe(std::span(*renewal).subspan(kUdpHeaderSize)), UdpSubscribe{});
}

TEST(UdpWireSubscribe, WithCookieRoundTripsAndSizeLimitIsExact) {
  UdpSubscribe request{UdpSelection{"p", UdpStart{UdpStartKind::Last, 10}, false}, UdpCookie{12345, "abc"}};
  auto encoded = encode_udp_subscribe(counting_id(), request);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(body_text(*encoded),
            R"({"selection":{"pool":"p","start":{"kind":"last","value":10},"live":false},)"
            R"("cookie":{"expires_ms":12345,"mac":"abc"}})");
  EXPECT_EQ(decode_udp_subscribe(std::span(*encoded).subspan(kUdpHeaderSize)), request);

  // A body of exactly 4072 bytes (datagram 4096) encodes; one more gives nothing.
  const std::string shell = R"({"selection":{"pool":"","start":{"kind":"new"},"live":true}})";
  // The shell is the body with an empty name, 60 bytes, so a name of 4072 - 60 = 4012 characters
  // fills the body exactly. The filler is plain letters because a character needing an escape
  // would take more bytes in JSON than in the name.
  UdpSubscribe big{UdpSelection{std::string(kMaxUdpJsonBody - shell.size(), 'x'), UdpStart{}, true}, std::nullopt};
  auto at_limit = encode_udp_subscribe(counting_id(), big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxUdpControlDatagram);
  EXPECT_TRUE(decode_udp_subscribe(std::span(*at_limit).subspan(kUdpHeaderSize)));
  // One more letter makes the body 4073 bytes. Both the encoder and the padding builder must
  // refuse it, not truncate it.
  big.selection->pool += 'x';
  EXPECT_FALSE(encode_udp_subscribe(counting_id(), big));
  EXPECT_FALSE(build_udp_subscribe(counting_id(), big));
  EXPECT_EQ(build_udp_subscribe(counting_id(), big).error().message(), "UDP request is too large");
}

TEST(UdpWireSubscribe, StrictReading) {
  struct Case {
    std::string body;
    bool valid;
  };
  // Key order and surrounding whitespace are free, and null counts as absent for optional fields.
  // Unknown or repeated keys, missing or null required fields, wrong types and trailing bytes are
  // refused. A value is required for last but forbidden for new, unless null. Numbers must be
  // plain unsigned 64-bit integers: 18446744073709551615 is the largest accepted, one more
  // overflows, and 01 is not valid JSON.
  const std::vector<Case> cases = {
      {R"({"selection":{"pool":"p","start":{"kind":"new","value":null},"live":true}})", true},
      {R"({"selection":{"live":true,"start":{"value":3,"kind":"since"},"pool":"p"}})", true},
      {R"({"selection":null,"cookie":null})", true},
      {"  { }  \t\r\n", true},
      {R"({"selection":{"pool":"p","start":{"kind":"last"},"live":true}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"new","extra":1},"live":true}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"new","value":1},"live":true}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"later","value":1},"live":true}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"new"}}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"new"},"live":true,"live":true}})", false},
      {R"({"selection":{"pool":"p","start":{"kind":"new"},"live":"yes"}})", false},
      {R"({"selection":{"pool":null,"start":{"kind":"new"},"live":true}})", false},
      {R"({"cookie":{"expires_ms":1}})", false},
      {R"({"cookie":{"expires_ms":-1,"mac":"m"}})", false},
      {R"({"cookie":{"expires_ms":1.5,"mac":"m"}})", false},
      {R"({"cookie":{"expires_ms":01,"mac":"m"}})", false},
      {R"({"cookie":{"expires_ms":18446744073709551616,"mac":"m"}})", false},
      {R"({"cookie":{"expires_ms":18446744073709551615,"mac":"m"}})", true},
      {R"({"other":1})", false},
      {R"({}x)", false},
      {std::string("{}\0", 3), false},
      {R"({},)", false},
      {"", false},
      {R"({"selection":{"pool":"\ud800","start":{"kind":"new"},"live":true}})", false},
      {"{\"selection\":{\"pool\":\"\xff\",\"start\":{\"kind\":\"new\"},\"live\":true}}", false},
      {"{\"selection\":{\"pool\":\"a\nb\",\"start\":{\"kind\":\"new\"},\"live\":true}}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_udp_subscribe(bytes_of(c.body)).has_value(), c.valid) << c.body;
  }
  // Escapes read as the text they stand for.
  auto escaped =
      decode_udp_subscribe(bytes_of(R"({"selection":{"pool":"a\u00e9\ud83d\ude00\/\"","start":{"kind":"new"},"live":true}})"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->selection->pool, "a\xc3\xa9\xf0\x9f\x98\x80/\"");
  // Bodies over 4072 bytes are refused whatever they hold.
  std::string padded = "{}" + std::string(kMaxUdpJsonBody - 2, ' ');
  EXPECT_TRUE(decode_udp_subscribe(bytes_of(padded)));
  padded += ' ';
  EXPECT_FALSE(decode_udp_subscribe(bytes_of(padded)));
}

TEST(UdpWireServerBodies, WrittenCompactInWireOrderAndReadBack) {
  const UdpFollowId id = counting_id();
  // An absent end_seq is written as an explicit null, not left out, although the reader accepts
  // both forms.
  UdpProgress progress{41, 41, std::nullopt, 30000, false, false};
  auto p = encode_udp_progress(id, progress);
  ASSERT_TRUE(p);
  EXPECT_EQ(body_text(*p),
            R"({"start_seq":41,"next_seq":41,"end_seq":null,"lease_ms":30000,"terminal":false,"retention_gap":false})");
  EXPECT_EQ(decode_udp_header(*p)->kind, UdpKind::Progress);
  EXPECT_EQ(decode_udp_progress(std::span(*p).subspan(kUdpHeaderSize)), progress);
  UdpProgress ended{1, 11, 10, 30000, true, true};
  const UdpBytes ended_bytes = *encode_udp_progress(id, ended);
  EXPECT_EQ(decode_udp_progress(std::span(ended_bytes).subspan(kUdpHeaderSize)), ended);

  auto s = encode_udp_skip(id, UdpSkip{7, 8, UdpSkipReason::Oversized});
  ASSERT_TRUE(s);
  EXPECT_EQ(body_text(*s), R"({"first":7,"last":8,"reason":"oversized"})");
  EXPECT_EQ(decode_udp_skip(std::span(*s).subspan(kUdpHeaderSize)), (UdpSkip{7, 8, UdpSkipReason::Oversized}));

  auto f = encode_udp_failure(id, UdpFailure{"Busy", "UDP follower capacity reached"});
  ASSERT_TRUE(f);
  EXPECT_EQ(body_text(*f), R"({"kind":"Busy","message":"UDP follower capacity reached"})");
  EXPECT_EQ(decode_udp_failure(std::span(*f).subspan(kUdpHeaderSize)), (UdpFailure{"Busy", "UDP follower capacity reached"}));
  // A message that is not UTF-8 is repaired rather than breaking the JSON.
  auto repaired = encode_udp_failure(id, UdpFailure{"Io", "bad \xff path"});
  ASSERT_TRUE(repaired);
  // The lone ff byte comes back as ef bf bd, the UTF-8 form of the replacement character U+FFFD,
  // with the text around it intact.
  EXPECT_EQ(decode_udp_failure(std::span(*repaired).subspan(kUdpHeaderSize))->message, "bad \xef\xbf\xbd path");
  // Repair covers bad bytes, not length: 5000 characters exceed the 4072-byte body limit, so the
  // result is a failure, not a shortened message.
  EXPECT_FALSE(encode_udp_failure(id, UdpFailure{"Io", std::string(5000, 'm')}));

  UdpChallenge challenge{UdpCookie{10000, std::string(43, 'A')}};
  auto c = encode_udp_challenge(id, challenge);
  ASSERT_TRUE(c);
  EXPECT_EQ(body_text(*c), R"({"cookie":{"expires_ms":10000,"mac":")" + std::string(43, 'A') + "\"}}");
  EXPECT_EQ(decode_udp_challenge(std::span(*c).subspan(kUdpHeaderSize)), challenge);
}

TEST(UdpWireServerBodies, ReadersApplyTheirOwnPresenceRules) {
  struct Case {
    std::string body;
    bool valid;
  };
  // Progress: end_seq and retention_gap may be missing, terminal may not.
  auto minimal = decode_udp_progress(bytes_of(R"({"start_seq":1,"next_seq":2,"lease_ms":3,"terminal":false})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->end_seq);
  EXPECT_FALSE(minimal->retention_gap);
  // A null retention_gap reads as missing and passes, but a null terminal fails because that field
  // is required. An unknown key is refused even when its value is null.
  for (const Case& c : std::vector<Case>{
           {R"({"start_seq":1,"next_seq":2,"lease_ms":3})", false},
           {R"({"start_seq":1,"next_seq":2,"lease_ms":3,"terminal":false,"extra":null})", false},
           {R"({"start_seq":1,"next_seq":2,"lease_ms":3,"terminal":false,"retention_gap":null})", true},
           {R"({"start_seq":1,"next_seq":2,"lease_ms":3,"terminal":null})", false},
           {R"({"start_seq":1,"next_seq":2,"lease_ms":3,"terminal":false}   )", true},
       }) {
    EXPECT_EQ(decode_udp_progress(bytes_of(c.body)).has_value(), c.valid) << c.body;
  }
  // The reasons are a closed set: "unknown" is itself one of the accepted words, while an unlisted
  // word such as "other" fails the whole body instead of being mapped to it.
  for (const Case& c : std::vector<Case>{
           {R"({"first":1,"last":2,"reason":"pressure"})", true},
           {R"({"first":1,"last":2,"reason":"unknown"})", true},
           {R"({"first":1,"last":2,"reason":"other"})", false},
           {R"({"first":1,"last":2})", false},
       }) {
    EXPECT_EQ(decode_udp_skip(bytes_of(c.body)).has_value(), c.valid) << c.body;
  }
  EXPECT_FALSE(decode_udp_failure(bytes_of(R"({"kind":"Busy"})")));
  EXPECT_FALSE(decode_udp_challenge(bytes_of(R"({})")));
  EXPECT_FALSE(decode_udp_challenge(bytes_of(R"({"cookie":{"expires_ms":1,"mac":"m"}}x)")));
}

TEST(UdpWireData, LayoutAndSizeLimit) {
  const std::vector<std::uint8_t> message{6, 1, 2, 3};
  auto d = encode_udp_data(counting_id(), 0x0102030405060708ull, 42, message);
  ASSERT_TRUE(d);
  // 24 header bytes, 8 for the sequence, 8 for the time and 4 of message. Both numbers are
  // big-endian, so the sequence bytes read 1 to 8 in order from offset 24, and the time 42 sits in
  // the last byte of its field, offset 39.
  ASSERT_EQ(d->size(), 44u);
  EXPECT_EQ((*d)[6], 7);
  EXPECT_EQ(std::vector<std::uint8_t>(d->begin() + 24, d->begin() + 32), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((*d)[39], 42);
  auto read = decode_udp_data(*d);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seq, 0x0102030405060708ull);
  EXPECT_EQ(read->time_ns, 42u);
  EXPECT_EQ(std::vector<std::uint8_t>(read->message.begin(), read->message.end()), message);

  const std::vector<std::uint8_t> largest(kMaxUdpDataMessage, 6);
  auto full = encode_udp_data(counting_id(), 1, 1, largest);
  ASSERT_TRUE(full);
  // The message limit is the datagram limit less those 40 leading bytes, so the two constants must
  // change together.
  EXPECT_EQ(full->size(), kMaxUdpDatagram);
  EXPECT_TRUE(decode_udp_data(*full));
  EXPECT_FALSE(encode_udp_data(counting_id(), 1, 1, std::vector<std::uint8_t>(kMaxUdpDataMessage + 1, 6)));
  // Too short, or another kind, is no Data datagram.
  EXPECT_FALSE(decode_udp_data(std::span(*d).first(39)));
  UdpBytes other = *d;
  other[6] = 4;
  EXPECT_FALSE(decode_udp_data(other));
}

TEST(UdpWireAppend, SplitsNameAndMessageAndTellsTheForms) {
  // The explicit length keeps the zero after the name; without it the string would end at
  // "events". The form is told by the first message byte alone, 6 here against an opening brace
  // below, so decoding succeeds even though the rest is no valid payload.
  const std::string lite3_text("events\0\x06garbage", 14);
  auto lite3 = decode_udp_append(bytes_of(lite3_text));
  ASSERT_TRUE(lite3);
  EXPECT_EQ(lite3->pool, "events");
  EXPECT_TRUE(lite3->lite3);
  const std::string json_text("events\0{\"data\":{}}", 18);
  auto json = decode_udp_append(bytes_of(json_text));
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->lite3);
  EXPECT_EQ(std::string(json->message.begin(), json->message.end()), R"({"data":{}})");
  // The first zero ends the name; later zeros belong to the message.
  const std::string zeros_text("p\0a\0b", 5);
  auto zeros = decode_udp_append(bytes_of(zeros_text));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->message.size(), 3u);

  // In order: nothing after the zero, no zero at all, an empty datagram, an empty name, and a name
  // that is not UTF-8.
  for (const std::string& bad : {std::string("events\0", 7), std::string("events"), std::string(),
                                 std::string("\0{}", 3), std::string("ev\xff\0{}", 6)}) {
    EXPECT_FALSE(decode_udp_append(bytes_of(bad))) << bad;
  }

  const std::vector<std::uint8_t> message{'{', '}'};
  auto encoded = encode_udp_append("events", message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(std::string(encoded->begin(), encoded->end()), std::string("events\0{}", 9));
  // The encoder refuses what could not be split again: an empty name, a name holding the
  // separator, and an empty message.
  EXPECT_FALSE(encode_udp_append("", message));
  EXPECT_FALSE(encode_udp_append(std::string("a\0b", 3), message));
  EXPECT_FALSE(encode_udp_append("events", {}));
  // The one-letter name and the zero take two bytes, so a message of kMaxUdpDatagram - 2 fills the
  // datagram exactly and one byte more is refused.
  EXPECT_TRUE(encode_udp_append("p", std::vector<std::uint8_t>(kMaxUdpDatagram - 2, 'x')));
  EXPECT_FALSE(encode_udp_append("p", std::vector<std::uint8_t>(kMaxUdpDatagram - 1, 'x')));
}

TEST(UdpWireSelection, SelectionJsonIsTheSubscribeForm) {
  EXPECT_EQ(write_udp_selection_json(UdpSelection{"p", UdpStart{UdpStartKind::Sequence, 5}, false}),
            R"({"pool":"p","start":{"kind":"sequence","value":5},"live":false})");
  // Start equality ignores the value of new only.
  EXPECT_EQ((UdpStart{UdpStartKind::New, 1}), (UdpStart{UdpStartKind::New, 2}));
  EXPECT_NE((UdpStart{UdpStartKind::Since, 1}), (UdpStart{UdpStartKind::Since, 2}));
}

}  // namespace
}  // namespace tarnwick::api
