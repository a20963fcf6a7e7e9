/*
 * Checks the binary Lite3 format at byte level: writing, replacing, finding, iterating and
 * validating the members of a document. A document is one buffer plus a used length. It starts
 * with a 96-byte root node, and new entries and tree nodes are appended behind it. Nodes form a
 * B-tree ordered by key hash for objects and by index for arrays, and refer to entries by their
 * offset from the buffer start. Tests therefore read raw fields with u32, and compare them with
 * offsets worked out from the entry sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/lite3_codec/format.hpp"
#include "core/lite3_codec/json.hpp"

namespace tarnwick {
using core::Lite3Iter;
using core::Lite3KeyRef;
using core::Lite3Type;
using core::kLite3BadMessage;
using core::kLite3InvalidArgument;
using core::kLite3NoBufferSpace;
using core::kLite3NotFound;
using core::kLite3OutOfBounds;
using core::lite3_append_json;
using core::lite3_container_len;
using core::lite3_element_kind;
using core::lite3_element_text;
using core::lite3_find;
using core::lite3_hash;
using core::lite3_init_array;
using core::lite3_init_object;
using core::lite3_iter_start;
using core::lite3_iter_step;
using core::lite3_key_descriptor;
using core::lite3_member_kind;
using core::lite3_push_array_element;
using core::lite3_push_i64_element;
using core::lite3_push_null_element;
using core::lite3_push_string_element;
using core::lite3_put_array_member;
using core::lite3_put_i64_member;
using core::lite3_put_object_member;
using core::lite3_put_string_member;
using core::lite3_root_kind;
using core::lite3_validate_tree;

namespace {

// Copies instead of casting, since the offset need not be aligned. There is no bounds check, so at
// + 4 must lie within the buffer.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Couples a zeroed buffer of fixed capacity with the length in use. The write calls advance used
// and get buf.size() as the capacity. An ofs of 0 addresses the root, and another value must be
// the offset of a nested container.
struct Doc {
  std::vector<std::uint8_t> buf;
  std::size_t used = 0;
  explicit Doc(std::size_t cap = 1 << 16, bool array = false) : buf(cap, 0) {
    EXPECT_EQ((array ? lite3_init_array : lite3_init_object)(buf.data(), &used, buf.size()), 0);
  }
  std::uint8_t* d() { return buf.data(); }
  int put_i64(std::string_view name, std::int64_t v, std::size_t ofs = 0) {
    return lite3_put_i64_member(d(), &used, ofs, buf.size(), name, v);
  }
  std::int64_t get_i64(std::string_view name, std::size_t ofs = 0) {
    // A lookup yields a pointer to the value's type byte. For an integer that byte is 2 and the
    // eight data bytes follow it unaligned, hence the copy. After a failed lookup the expectation
    // is already recorded, and -1 avoids reading through a null pointer.
    const std::uint8_t* v = nullptr;
    EXPECT_EQ(lite3_find(d(), used, ofs, name.data(), lite3_key_descriptor(name), &v), 0) << name;
    if (!v) return -1;
    EXPECT_EQ(v[0], 2);
    std::int64_t x;
    std::memcpy(&x, v + 1, 8);
    return x;
  }
};

TEST(Lite3Format, FirstMemberByteLayout) {
  Doc doc;
  EXPECT_EQ(doc.used, 96u);
  EXPECT_EQ(doc.buf[0], 6);
  for (int i = 1; i < 96; ++i) ASSERT_EQ(doc.buf[i], 0) << i;
  ASSERT_EQ(doc.put_i64("a", 5), 0);
  // 96 for the root, 1 for the key header, 2 for "a" and its NUL, 1 for the type and 8 for the
  // integer make 108.
  EXPECT_EQ(doc.used, 108u);
  // Header 0x08 is 2 << 2: the key size including the NUL sits above two low bits, which hold the
  // header width minus one.
  const std::uint8_t entry[] = {0x08, 0x61, 0x00, 0x02, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(doc.d() + 96, entry, sizeof entry), 0);
  // The first hash slot is at 4 and its entry offset at 36. The word at 32 packs the element count
  // above the low six bits and the node's key count into the lowest three, so 0x41 means one of
  // each. The word at 0 holds type 6 in its low byte and a change counter of 1 above it.
  EXPECT_EQ(u32(doc.buf, 4), 5381u * 33 + 97);
  EXPECT_EQ(u32(doc.buf, 36), 96u);
  EXPECT_EQ(u32(doc.buf, 32), 0x41u);
  EXPECT_EQ(u32(doc.buf, 0), 0x106u);
}

TEST(Lite3Format, KeyHeaderWidths) {
  struct Case { std::size_t name_len; std::size_t hlen; };
  // Each pair straddles a width limit. A 62-byte name has key size 63, and 63 << 2 = 252 fits one
  // byte, while 64 << 2 = 256 needs two. Likewise 16383 << 2 = 65532 fits two bytes and 65536 does
  // not, which leads to four.
  for (Case c : {Case{62, 1}, Case{63, 2}, Case{16382, 2}, Case{16383, 4}}) {
    Doc doc(1 << 16);
    const std::string name(c.name_len, 'k');
    ASSERT_EQ(doc.put_i64(name, 7), 0);
    const std::size_t klen = c.name_len + 1;
    // Must start as zero, because only hlen of its four bytes are filled.
    std::uint32_t hv = 0;
    std::memcpy(&hv, doc.d() + 96, c.hlen);
    EXPECT_EQ(hv & 3u, c.hlen - 1) << c.name_len;
    EXPECT_EQ(hv >> 2, klen);
    EXPECT_EQ(doc.used, 96 + c.hlen + klen + 9);
    EXPECT_EQ(doc.get_i64(name), 7);
  }
}

TEST(Lite3Format, EighthMemberSplitsTheRoot) {
  Doc doc;
  std::map<std::uint32_t, std::string> by_hash;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_EQ(doc.put_i64(name, i), 0);
    // The map sorts by hash, which gives the expected iteration order at the end.
    by_hash[lite3_hash(name)] = name;
  }
  const std::size_t before = doc.used;
  ASSERT_EQ(doc.put_i64("m7", 7), 0);
  by_hash[lite3_hash("m7")] = "m7";
  // Root: element count 8, one key (4th smallest of the first seven), two children.
  EXPECT_EQ(u32(doc.buf, 32) >> 6, 8u);
  EXPECT_EQ(u32(doc.buf, 32) & 7u, 1u);
  std::vector<std::uint32_t> first7;
  for (int i = 0; i < 7; ++i) first7.push_back(lite3_hash("m" + std::to_string(i)));
  std::sort(first7.begin(), first7.end());
  // A full node has seven keys, and its median moves up on a split. The hashes of m0 to m6 are
  // consecutive, so index 3 is the hash of "m3".
  EXPECT_EQ(u32(doc.buf, 4), first7[3]);
  // Nodes must start on a multiple of four. Seven entries of 13 bytes end at 187, so the left
  // child starts at 188 and the right one 96 bytes later.
  const std::size_t c = (before + 3) & ~std::size_t{3};
  EXPECT_EQ(u32(doc.buf, 64), c);
  EXPECT_EQ(u32(doc.buf, 68), c + 96);
  EXPECT_EQ(u32(doc.buf, 72), 0u);
  // Children hold 3 + 3 keys and one of them the new key.
  EXPECT_EQ((u32(doc.buf, c + 32) & 7u) + (u32(doc.buf, c + 96 + 32) & 7u), 7u);
  // The total is kept in the root alone; child nodes leave those bits zero.
  EXPECT_EQ(u32(doc.buf, c + 32) >> 6, 0u);
  EXPECT_EQ(u32(doc.buf, c + 96 + 32) >> 6, 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(doc.get_i64("m" + std::to_string(i)), i);
  // Iteration is in ascending key order.
  Lite3Iter it;
  ASSERT_EQ(lite3_iter_start(doc.d(), doc.used, 0, &it), 0);
  std::vector<std::string> seen;
  // The key reference carries a pointer and a size, so the name is copied with its length.
  Lite3KeyRef key{};
  while (lite3_iter_step(doc.d(), doc.used, &it, &key, nullptr) == 1) seen.emplace_back(key.key, key.size);
  std::vector<std::string> want;
  for (auto& [h, n] : by_hash) want.push_back(n);
  EXPECT_EQ(seen, want);
}

TEST(Lite3Format, ManyMembersAndElementsRoundTrip) {
  Doc doc(1 << 22);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(doc.put_i64("key" + std::to_string(i), i), 0);
  for (int i = 0; i < 5000; i += 7) ASSERT_EQ(doc.get_i64("key" + std::to_string(i)), i);
  EXPECT_EQ(u32(doc.buf, 32) >> 6, 5000u);
  EXPECT_EQ(lite3_validate_tree(doc.d(), doc.used, 0, 0), 0);

  Doc arr(1 << 22, true);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(lite3_push_i64_element(arr.d(), &arr.used, 0, arr.buf.size(), i), 0);
  Lite3Iter it;
  ASSERT_EQ(lite3_iter_start(arr.d(), arr.used, 0, &it), 0);
  std::size_t v = 0;
  // Array elements come back in index order, across node boundaries too. The step returns 1 for
  // each element and 0 once the end is reached.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(lite3_iter_step(arr.d(), arr.used, &it, nullptr, &v), 1);
    std::int64_t x;
    std::memcpy(&x, arr.d() + v + 1, 8);
    ASSERT_EQ(x, i);
  }
  EXPECT_EQ(lite3_iter_step(arr.d(), arr.used, &it, nullptr, &v), 0);
}

TEST(Lite3Format, ReplaceInPlaceOrByReappending) {
  Doc doc;
  ASSERT_EQ(lite3_put_string_member(doc.d(), &doc.used, 0, doc.buf.size(), "s", "hello world"), 0);
  const std::size_t used = doc.used;
  // Fits: same place, used length unchanged, old bytes beyond the value zero.
  ASSERT_EQ(doc.put_i64("s", 9), 0);
  EXPECT_EQ(doc.used, used);
  EXPECT_EQ(doc.get_i64("s"), 9);
  // The new value ends at 96 + 3 + 9 = 108, and the rest of the old one up to 116 must be cleared
  // so that no stale text stays in the document.
  for (std::size_t i = 96 + 3 + 9; i < used; ++i) EXPECT_EQ(doc.buf[i], 0) << i;
  EXPECT_EQ(u32(doc.buf, 32) >> 6, 1u);
  // Does not fit: the entry is appended again and the old one zeroed.
  ASSERT_EQ(lite3_put_string_member(doc.d(), &doc.used, 0, doc.buf.size(), "s", std::string(40, 'x')), 0);
  EXPECT_GT(doc.used, used);
  for (std::size_t i = 96; i < used; ++i) EXPECT_EQ(doc.buf[i], 0) << i;
  // The slot in the node now points to the appended entry. The count stays 1, since a replacement
  // is not a new member.
  EXPECT_EQ(u32(doc.buf, 36), used);
  EXPECT_EQ(u32(doc.buf, 32) >> 6, 1u);
  EXPECT_EQ(lite3_validate_tree(doc.d(), doc.used, 0, 0), 0);
}

TEST(Lite3Format, ReplaceWithContainerAlignsByMovingTheKey) {
  Doc doc;
  // Entry at 96: header, "k", NUL, value at 99 (not aligned); a long string is big enough.
  ASSERT_EQ(lite3_put_string_member(doc.d(), &doc.used, 0, doc.buf.size(), "k", std::string(120, 'x')), 0);
  const std::size_t used = doc.used;
  std::size_t child = 0;
  ASSERT_EQ(lite3_put_object_member(doc.d(), &doc.used, 0, doc.buf.size(), "k", &child), 0);
  // A nested node has to be aligned, so it goes to 100 and the three bytes of header and key shift
  // to 97..99. It ends at 196, well inside the old value, so the used length does not change.
  EXPECT_EQ(child, 100u);
  EXPECT_EQ(doc.used, used);
  EXPECT_EQ(u32(doc.buf, 36), 97u);  // key moved forward by one byte
  ASSERT_EQ(doc.put_i64("inner", 3, child), 0);
  EXPECT_EQ(doc.get_i64("inner", child), 3);
  EXPECT_EQ(lite3_validate_tree(doc.d(), doc.used, 0, 0), 0);
  // A small old value cannot hold a node: re-appended, aligned.
  Doc small;
  ASSERT_EQ(small.put_i64("k", 1), 0);
  ASSERT_EQ(lite3_put_array_member(small.d(), &small.used, 0, small.buf.size(), "k", &child), 0);
  EXPECT_EQ(child % 4, 0u);
  // The old entry ends at 108, so an offset beyond that proves that the node was appended.
  EXPECT_GT(child, 108u);
}

TEST(Lite3Format, HashCollisionsProbeQuadratically) {
  // "Aa", "B@" and "C\x1f" share a djb2 hash (a*33 + b is 2242 for each).
  ASSERT_EQ(lite3_hash("Aa"), lite3_hash("B@"));
  ASSERT_EQ(lite3_hash("Aa"), lite3_hash("C\x1f"));
  Doc doc;
  ASSERT_EQ(doc.put_i64("Aa", 1), 0);
  ASSERT_EQ(doc.put_i64("B@", 2), 0);
  const std::uint32_t h = lite3_hash("Aa");
  EXPECT_EQ(u32(doc.buf, 4), h);
  // Attempt i stores the key under hash + i * i: "Aa" at h, "B@" at h + 1 and the third name at h
  // + 4.
  EXPECT_EQ(u32(doc.buf, 8), h + 1);
  EXPECT_EQ(doc.get_i64("Aa"), 1);
  EXPECT_EQ(doc.get_i64("B@"), 2);
  const std::uint8_t* v = nullptr;
  // An absent name with a matching hash must not return another member's value, so the stored
  // names have to be compared as well.
  EXPECT_EQ(lite3_find(doc.d(), doc.used, 0, "C\x1f", lite3_key_descriptor("C\x1f"), &v), kLite3NotFound);
  ASSERT_EQ(doc.put_i64("C\x1f", 3), 0);
  EXPECT_EQ(u32(doc.buf, 12), h + 4);
  EXPECT_EQ(doc.get_i64("C\x1f"), 3);
  EXPECT_EQ(u32(doc.buf, 32) >> 6, 3u);
}

TEST(Lite3Format, SameHashWithAnotherKeyHeaderWidthIsRefused) {
  // A 67-byte name (2-byte key header) whose djb2 hash equals that of "x".
  const std::string wide = std::string(60, 'a') + "\x06\x07\x0a\x11\x0f\x13\x12";
  // Guards the hand-picked tail bytes: without the collision the insert below would simply
  // succeed.
  ASSERT_EQ(lite3_hash(wide), lite3_hash("x"));
  Doc doc;
  ASSERT_EQ(doc.put_i64("x", 1), 0);
  // This collision is not resolved by probing on. Both the insert and the lookup report an invalid
  // argument, and the member already stored stays readable.
  EXPECT_EQ(doc.put_i64(wide, 2), kLite3InvalidArgument);
  const std::uint8_t* v = nullptr;
  EXPECT_EQ(lite3_find(doc.d(), doc.used, 0, wide.data(), lite3_key_descriptor(wide), &v), kLite3InvalidArgument);
  EXPECT_EQ(doc.get_i64("x"), 1);
}

TEST(Lite3Format, WriteArgumentAndSpaceErrors) {
  Doc doc(200);
  std::size_t child = 0;
  std::size_t used = doc.used;
  struct Case { const char* what; std::function<int()> call; int code; };
  // Capacities are passed by hand to provoke each error. The nested object needs 3 bytes for its
  // key plus a 96-byte node behind the root, so it would fit into 200 bytes but not into 150.
  const Case cases[] = {
      {"push into object", [&] { return lite3_push_i64_element(doc.d(), &used, 0, 200, 1); }, kLite3InvalidArgument},
      {"no name", [&] { return lite3_put_i64_member(doc.d(), &used, 0, 200, std::string_view(), 1); }, kLite3InvalidArgument},
      {"cap below used", [&] { return lite3_put_i64_member(doc.d(), &used, 0, 50, "a", 1); }, kLite3InvalidArgument},
      {"offset past end", [&] { return lite3_put_i64_member(doc.d(), &used, 8, 200, "a", 1); }, kLite3InvalidArgument},
      {"nested does not fit", [&] { return lite3_put_object_member(doc.d(), &used, 0, 150, "a", &child); }, kLite3NoBufferSpace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
  }
  // None of the refused calls may move the used length.
  EXPECT_EQ(used, 96u);
  std::size_t u = 0;
  std::uint8_t tiny[64] = {};
  // 64 bytes cannot hold the 96-byte root node.
  EXPECT_EQ(lite3_init_object(tiny, &u, sizeof tiny), kLite3InvalidArgument);
}

TEST(Lite3Format, EveryInsertAdvancesTheCounterAndBreaksIterators) {
  Doc doc;
  ASSERT_EQ(doc.put_i64("a", 1), 0);
  ASSERT_EQ(doc.put_i64("b", 2), 0);
  Lite3Iter it;
  ASSERT_EQ(lite3_iter_start(doc.d(), doc.used, 0, &it), 0);
  ASSERT_EQ(lite3_iter_step(doc.d(), doc.used, &it, nullptr, nullptr), 1);
  const std::uint32_t gen = u32(doc.buf, 0);
  ASSERT_EQ(doc.put_i64("a", 3), 0);  // a replacement counts too
  // The counter sits above the type byte, so one step adds 256 to the whole word.
  EXPECT_EQ(u32(doc.buf, 0), gen + 256);
  // Errors are negated here because positive 1 already means that an element was delivered. The
  // iterator is refused although the replacement kept the same members.
  EXPECT_EQ(lite3_iter_step(doc.d(), doc.used, &it, nullptr, nullptr), -kLite3InvalidArgument);
  // A failed insert still counts.
  std::size_t used = doc.used;
  // The capacity equals the used length, so there is no room for the new entry. The counter has
  // moved on by then, which makes two steps since gen.
  EXPECT_EQ(lite3_put_string_member(doc.d(), &used, 0, used, "z", "x"), kLite3NoBufferSpace);
  EXPECT_EQ(u32(doc.buf, 0), gen + 512);
  EXPECT_EQ(doc.buf[0], 6);
}

TEST(Lite3Format, ArrayDepthLimit) {
  // Null elements keep the buffer small. The push that would need an
  // eleventh tree level is refused; everything before it stays readable.
  const std::size_t cap = 120u << 20;
  std::vector<std::uint8_t> buf(cap, 0);
  std::size_t used = 0;
  ASSERT_EQ(lite3_init_array(buf.data(), &used, cap), 0);
  for (std::uint32_t i = 0; i < 2097160; ++i) {
    ASSERT_EQ(lite3_push_null_element(buf.data(), &used, 0, cap), 0) << i;
  }
  const std::uint8_t* v = nullptr;
  // For an array the name is null and the index takes the place of the key descriptor. 2097159 is
  // the last element pushed.
  ASSERT_EQ(lite3_find(buf.data(), used, 0, nullptr, 2097159, &v), 0);
  // The code is the one for a bad message and not for missing space, which shows that the tree
  // depth stopped the push and not the capacity.
  EXPECT_EQ(lite3_push_null_element(buf.data(), &used, 0, cap), kLite3BadMessage);
}

// Hostile documents: every check ends in an error, never a read past the end
// (the sanitizer build holds this).
TEST(Lite3Format, ValidationRefusesDamagedDocuments) {
  auto base = [] {
    Doc doc(4096);
    EXPECT_EQ(lite3_put_string_member(doc.d(), &doc.used, 0, doc.buf.size(), "s", "txt"), 0);
    // Cut to the used length so that nothing behind the document can pass as part of it.
    doc.buf.resize(doc.used);
    return doc;
  };
  {
    // The untouched document must validate, or the failures below would prove nothing about the
    // changed byte.
    Doc ok = base();
    EXPECT_EQ(lite3_validate_tree(ok.d(), ok.used, 0, 0), 0);
  }
  struct Case { const char* what; std::size_t at; std::uint8_t byte; int code; };
  // Entry at 96: header 0x08, 's', NUL, type 5 at 99, length at 100..103, "txt\0".
  const Case cases[] = {
      {"string length 0", 100, 0, kLite3InvalidArgument},
      {"string length past end", 101, 0x10, kLite3OutOfBounds},
      {"key not followed by NUL", 98, 'x', kLite3InvalidArgument},
      {"type above 7", 99, 9, kLite3InvalidArgument},
      {"key length past end", 96, 0xFC, kLite3OutOfBounds},
      {"entry offset past end", 37, 0x10, kLite3OutOfBounds},
      {"root type", 0, 3, kLite3InvalidArgument},
      {"child past end", 65, 0x10, kLite3OutOfBounds},
      {"string not NUL-terminated", 107, 'x', kLite3InvalidArgument},
  };
  for (const Case& c : cases) {
    Doc doc = base();
    doc.buf[c.at] = c.byte;
    // Copy into an exact-size heap block so a stray read is caught.
    std::vector<std::uint8_t> exact(doc.buf.begin(), doc.buf.begin() + static_cast<std::ptrdiff_t>(doc.used));
    EXPECT_EQ(lite3_validate_tree(exact.data(), exact.size(), 0, 0), c.code) << c.what;
    // The JSON writer makes the same checks as it goes.
    std::string out;
    EXPECT_EQ(lite3_append_json(exact.data(), exact.size(), 0, false, out), c.code) << c.what;
    // A refused document must leave no partial JSON behind.
    EXPECT_TRUE(out.empty());
  }
  Doc doc = base();
  // Three bad calls on a good document: a length shorter than one node, a starting depth of 32
  // that is already at the nesting limit, and a start shifted by one byte.
  EXPECT_EQ(lite3_validate_tree(doc.d(), 95, 0, 0), kLite3InvalidArgument);
  EXPECT_EQ(lite3_validate_tree(doc.d(), doc.used, 0, 32), kLite3InvalidArgument);
  EXPECT_EQ(lite3_validate_tree(doc.d() + 1, doc.used - 1, 0, 0), kLite3InvalidArgument);
}

TEST(Lite3Format, ValidationNestingLimitAndForgedSharing) {
  // 32 nested arrays validate; the 33rd level fails.
  for (int levels : {32, 33}) {
    Doc doc(1 << 14, true);
    std::size_t ofs = 0;
    // The root counts as the first level, so 32 levels take 31 pushes, each into the array created
    // just before.
    for (int i = 1; i < levels; ++i) {
      std::size_t child = 0;
      ASSERT_EQ(lite3_push_array_element(doc.d(), &doc.used, ofs, doc.buf.size(), &child), 0);
      ofs = child;
    }
    EXPECT_EQ(lite3_validate_tree(doc.d(), doc.used, 0, 0), levels == 32 ? 0 : kLite3InvalidArgument) << levels;
  }
  // Nine inner nodes each pointing all eight children at the next: a small
  // document with 8^9 paths. Validation gives up instead of walking them.
  const int levels = 9;
  std::vector<std::uint8_t> buf(96 * (levels + 2) + 16, 0);
  auto node = [&](int i) { return buf.data() + 96 * i; };
  const std::size_t leaf = 96 * (levels + 1);
  // Nodes 0 to 9 lie one after another and the shared null entry follows them. Node 9 gets no
  // children and so ends the tree.
  for (int i = 0; i <= levels; ++i) {
    std::uint8_t* n = node(i);
    n[0] = 7;
    // Seven keys is a full node, which is what permits eight children. The element count in the
    // upper bits stays zero.
    const std::uint32_t count = 7;
    std::memcpy(n + 32, &count, 4);
    for (int k = 0; k < 7; ++k) {
      const std::uint32_t key = static_cast<std::uint32_t>(k), entry = static_cast<std::uint32_t>(leaf);
      std::memcpy(n + 4 + 4 * k, &key, 4);
      std::memcpy(n + 36 + 4 * k, &entry, 4);
    }
    for (int c = 0; c < 8 && i < levels; ++c) {
      const std::uint32_t child = static_cast<std::uint32_t>(96 * (i + 1));
      std::memcpy(n + 64 + 4 * c, &child, 4);
    }
  }
  buf[leaf] = 0;  // Null
  // Following all paths would mean 8^9 = 134217728 visits from about one kilobyte of input, so
  // both the validator and the JSON writer need a bound on their work.
  EXPECT_EQ(lite3_validate_tree(buf.data(), buf.size(), 0, 0), kLite3InvalidArgument);
  std::string out;
  EXPECT_EQ(lite3_append_json(buf.data(), buf.size(), 0, false, out), kLite3InvalidArgument);
}

TEST(Lite3Format, QueriesOnViews) {
  Doc doc;
  std::size_t arr = 0;
  ASSERT_EQ(lite3_put_array_member(doc.d(), &doc.used, 0, doc.buf.size(), "tags", &arr), 0);
  ASSERT_EQ(lite3_push_string_element(doc.d(), &doc.used, arr, doc.buf.size(), "x"), 0);
  ASSERT_EQ(lite3_push_i64_element(doc.d(), &doc.used, arr, doc.buf.size(), 1), 0);
  EXPECT_EQ(lite3_root_kind(doc.d(), doc.used), Lite3Type::Object);
  EXPECT_EQ(lite3_root_kind(doc.d() + 1, doc.used - 1), Lite3Type::None);
  EXPECT_EQ(lite3_root_kind(doc.d(), 95), Lite3Type::None);
  // The kind queries answer None where other calls return an error code: for an absent name, for a
  // member lookup in an array, and for a buffer that is too short.
  EXPECT_EQ(lite3_member_kind(doc.d(), doc.used, 0, "tags"), Lite3Type::Array);
  EXPECT_EQ(lite3_member_kind(doc.d(), doc.used, 0, "nope"), Lite3Type::None);
  EXPECT_EQ(lite3_member_kind(doc.d(), doc.used, arr, "tags"), Lite3Type::None);
  std::uint32_t n = 0;
  ASSERT_EQ(lite3_container_len(doc.d(), doc.used, arr, &n), 0);
  EXPECT_EQ(n, 2u);
  Lite3Type t{};
  ASSERT_EQ(lite3_element_kind(doc.d(), doc.used, arr, 1, &t), 0);
  EXPECT_EQ(t, Lite3Type::I64);
  // The array has two elements, so index 2 is the first one out of range.
  EXPECT_EQ(lite3_element_kind(doc.d(), doc.used, arr, 2, &t), kLite3InvalidArgument);
  const char* text = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(lite3_element_text(doc.d(), doc.used, arr, 0, &text, &len), 0);
  // The reported length leaves out the stored NUL.
  EXPECT_EQ(std::string(text, len), "x");
  // Asking for the text of an integer is refused; nothing is converted.
  EXPECT_EQ(lite3_element_text(doc.d(), doc.used, arr, 1, &text, &len), kLite3InvalidArgument);
}

}  // namespace
}  // namespace tarnwick
