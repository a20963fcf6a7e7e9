// Wire record writers and the shapes of the strict record readers
// (api/json_record.hpp). Tail lines arrive as parsed values and go through
// the same readers.
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "api/message.hpp"

namespace tarnwick::api {

// ---------------------------------------------------------------------------
// Writers

nlohmann::json serialize_message_meta_wire(const MessageMetaWire& meta) {
  // Created as an array up front, because a default json value is null: a meta without tags must
  // come out as "tags": [], and Record<MessageMetaWire> lists "tags" as Required.
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& tag : meta.tags) tags.push_back(tag);
  // The nested braces form one key/value pair, which nlohmann turns into an object, not a list.
  // Tags a and b give {"tags":["a","b"]}.
  return nlohmann::json{{"tags", std::move(tags)}};
}

// Sets the four members that Record<MessageWire> lists as Required, with no condition on any of
// them. Even null data keeps its key, as "data": null.
nlohmann::json serialize_message_wire(const MessageWire& wire) {
  nlohmann::json out = nlohmann::json::object();
  out["seq"] = wire.seq;
  out["time"] = wire.time;
  out["meta"] = serialize_message_meta_wire(wire.meta);
  out["data"] = wire.data;
  return out;
}

// An unset bound is left out, not written as null. Oldest 3 and newest 9 give
// {"oldest":3,"newest":9}; with neither set the result is {}, since the value starts as an object.
nlohmann::json serialize_bounds_wire(const BoundsWire& bounds) {
  nlohmann::json out = nlohmann::json::object();
  if (bounds.oldest) out["oldest"] = *bounds.oldest;
  if (bounds.newest) out["newest"] = *bounds.newest;
  return out;
}

nlohmann::json serialize_pool_utilization_wire(const PoolUtilizationWire& utilization) {
  nlohmann::json out = nlohmann::json::object();
  out["used_bytes"] = utilization.used_bytes;
  out["free_bytes"] = utilization.free_bytes;
  // JSON has no NaN or infinity, so a percentage that is not finite becomes an explicit null. Both
  // arms are wrapped as json because a conditional needs one common type.
  out["used_percent"] = std::isfinite(utilization.used_percent) ? nlohmann::json(utilization.used_percent)
                                                                  : nlohmann::json(nullptr);
  return out;
}

namespace {
// Turns an empty optional into an explicit null, for records whose keys must stay present whatever
// their value.
template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

// Unlike the bounds, an age keeps its four keys: one with nothing set is written as four nulls,
// not as {}.
nlohmann::json serialize_pool_age_wire(const PoolAgeWire& age) {
  nlohmann::json out = nlohmann::json::object();
  out["oldest_time"] = or_null(age.oldest_time);
  out["newest_time"] = or_null(age.newest_time);
  out["oldest_age_ms"] = or_null(age.oldest_age_ms);
  out["newest_age_ms"] = or_null(age.newest_age_ms);
  return out;
}

// The two nested objects come from their own writers, so a change to the form of utilization or
// age belongs there, not here.
nlohmann::json serialize_pool_metrics_wire(const PoolMetricsWire& metrics) {
  nlohmann::json out = nlohmann::json::object();
  out["message_count"] = metrics.message_count;
  out["seq_span"] = metrics.seq_span;
  out["utilization"] = serialize_pool_utilization_wire(metrics.utilization);
  out["age"] = serialize_pool_age_wire(metrics.age);
  return out;
}

// Only name and metrics can be left out. The bounds key is written even when both bounds are
// unset, then as {}, and the index members are written even when zero, although the reader lists
// them as Default and not Required.
nlohmann::json serialize_pool_info_wire(const PoolInfoWire& wire) {
  nlohmann::json out = nlohmann::json::object();
  if (wire.name) out["name"] = *wire.name;
  out["path"] = wire.path;
  out["file_size"] = wire.file_size;
  out["index_offset"] = wire.index_offset;
  out["index_capacity"] = wire.index_capacity;
  out["index_size_bytes"] = wire.index_size_bytes;
  out["ring_offset"] = wire.ring_offset;
  out["ring_size"] = wire.ring_size;
  out["bounds"] = serialize_bounds_wire(wire.bounds);
  if (wire.metrics) out["metrics"] = serialize_pool_metrics_wire(*wire.metrics);
  return out;
}

// ---------------------------------------------------------------------------
// Record shapes


template <>
struct Record<MessageMetaWire> {
  static constexpr std::string_view name = "MessageMetaWire";
  static constexpr bool deny_unknown = false;
  // The braces nest three deep: the std::array, the plain array inside it, then one MemberSpec.
  // The tables below follow the same pattern.
  static constexpr std::array<MemberSpec, 1> members{{{"tags", Presence::Required}}};
  // The member index has no name because the table has a single entry, so there is nothing to
  // choose between.
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, MessageMetaWire& out) {
    return read_string_list(ctx, n, out.tags);
  }
};

// The shape of a bare message, as serialize_message_wire writes it. Shapes nested in others are
// specialized earlier in the file, since a specialization must be declared before its first use;
// keep that order when adding one.
template <>
struct Record<MessageWire> {
  static constexpr std::string_view name = "MessageWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"seq", Presence::Required},
                                                      {"time", Presence::Required},
                                                      {"meta", Presence::Required},
                                                      {"data", Presence::Required}}};
  // m is a position in members: 0 is "seq", 1 is "time", 2 is "meta" and 3 is "data". Reordering
  // the table without the switch would send values to the wrong fields.
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, MessageWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.seq);
      case 1:
        return read_string(ctx, n, out.time);
      case 2:
        return read_record(ctx, n, out.meta);
      // The last member is taken by default, which also gives every path a return. A fifth table
      // entry without a case of its own would be read into data.
      default:
        // data is read as a plain JSON value and not as a record, so this shape lays down no
        // members for it.
        return read_value(ctx, n, out.data);
    }
  }
};

// Both bounds are Optional, matching the writer, which leaves out the unset ones; {} therefore
// fits this table.
template <>
struct Record<BoundsWire> {
  static constexpr std::string_view name = "BoundsWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{{{"oldest", Presence::Optional}, {"newest", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, BoundsWire& out) {
    // The conditional yields the chosen field itself, not a copy, which works because both fields
    // have the same type. Index 0 selects oldest and any other index newest, so a third member
    // would need a switch.
    return read_optional(ctx, n, m == 0 ? out.oldest : out.newest, read_u64);
  }
};

// All three members are Required. The byte counts are read as unsigned 64-bit integers and only
// the percentage as floating point.
template <>
struct Record<PoolUtilizationWire> {
  static constexpr std::string_view name = "PoolUtilizationWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 3> members{{{"used_bytes", Presence::Required},
                                                      {"free_bytes", Presence::Required},
                                                      {"used_percent", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolUtilizationWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.used_bytes);
      case 1:
        return read_u64(ctx, n, out.free_bytes);
      default:
        return read_f64(ctx, n, out.used_percent);
    }
  }
};

// Each member is Optional, so a pool with nothing to date can still be described. Times are read
// as strings and are not parsed as timestamps here; ages are unsigned, so they cannot be negative.
template <>
struct Record<PoolAgeWire> {
  static constexpr std::string_view name = "PoolAgeWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"oldest_time", Presence::Optional},
                                                      {"newest_time", Presence::Optional},
                                                      {"oldest_age_ms", Presence::Optional},
                                                      {"newest_age_ms", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolAgeWire& out) {
    switch (m) {
      case 0:
        // read_optional takes the reader for the inner value as an argument, so one helper serves
        // the strings here and the integers below.
        return read_optional(ctx, n, out.oldest_time, read_string);
      case 1:
        return read_optional(ctx, n, out.newest_time, read_string);
      case 2:
        return read_optional(ctx, n, out.oldest_age_ms, read_u64);
      default:
        return read_optional(ctx, n, out.newest_age_ms, read_u64);
    }
  }
};

// age is Required although each of its own members is Optional: "age": {} satisfies the two
// tables, while leaving age out does not.
template <>
struct Record<PoolMetricsWire> {
  static constexpr std::string_view name = "PoolMetricsWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"message_count", Presence::Required},
                                                      {"seq_span", Presence::Required},
                                                      {"utilization", Presence::Required},
                                                      {"age", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolMetricsWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.message_count);
      case 1:
        return read_u64(ctx, n, out.seq_span);
      case 2:
        // Hands the nested object to Record<PoolUtilizationWire>, so its members are checked
        // against that table and not this one.
        return read_record(ctx, n, out.utilization);
      default:
        return read_record(ctx, n, out.age);
    }
  }
};

// The largest shape, with ten members at positions 0 to 9; the switch below relies on this order.
template <>
struct Record<PoolInfoWire> {
  static constexpr std::string_view name = "PoolInfoWire";
  static constexpr bool deny_unknown = false;
  // Presence differs by member. The path, file size and ring geometry are Required; the three
  // index members and bounds are Default; name and metrics are OptionalDefault, and they are also
  // the two that the writer may leave out.
  static constexpr std::array<MemberSpec, 10> members{{{"name", Presence::OptionalDefault},
                                                       {"path", Presence::Required},
                                                       {"file_size", Presence::Required},
                                                       {"index_offset", Presence::Default},
                                                       {"index_capacity", Presence::Default},
                                                       {"index_size_bytes", Presence::Default},
                                                       {"ring_offset", Presence::Required},
                                                       {"ring_size", Presence::Required},
                                                       {"bounds", Presence::Default},
                                                       {"metrics", Presence::OptionalDefault}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolInfoWire& out) {
    switch (m) {
      case 0:
        return read_optional(ctx, n, out.name, read_string);
      case 1:
        return read_string(ctx, n, out.path);
      case 2:
        return read_u64(ctx, n, out.file_size);
      case 3:
        return read_u64(ctx, n, out.index_offset);
      case 4:
        // The one 32-bit field in this record: the largest capacity it can carry is 4294967295,
        // while the sizes and offsets around it are read as 64-bit.
        return read_u32(ctx, n, out.index_capacity);
      case 5:
        return read_u64(ctx, n, out.index_size_bytes);
      case 6:
        return read_u64(ctx, n, out.ring_offset);
      case 7:
        return read_u64(ctx, n, out.ring_size);
      case 8:
        return read_record(ctx, n, out.bounds);
      default:
        // Metrics is an optional record, so the inner reader passed on is read_sub for that type,
        // in the place where name passes read_string.
        return read_optional(ctx, n, out.metrics, read_sub<PoolMetricsWire>);
    }
  }
};

// Reads {"message": {...}}, one level above Record<MessageWire>. A bare message does not fit here
// because "message" is Required.
template <>
struct Record<MessageEnvelope> {
  static constexpr std::string_view name = "MessageEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"message", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, MessageEnvelope& out) {
    return read_record(ctx, n, out.message);
  }
};

// The single-pool form, {"pool": {...}}; the list form has its own shape and key below.
template <>
struct Record<PoolEnvelope> {
  static constexpr std::string_view name = "PoolEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"pool", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, PoolEnvelope& out) {
    return read_record(ctx, n, out.pool);
  }
};

// The key holds an array whose elements are read as pool records. It is Required, so a reply
// without pools has to say so with "pools": [] and not by leaving the key out.
template <>
struct Record<PoolsEnvelope> {
  static constexpr std::string_view name = "PoolsEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"pools", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, PoolsEnvelope& out) {
    return read_record_list(ctx, n, out.pools);
  }
};

// Only kind is Required, so {"kind":"Io"} already fits the table. The other five add detail when
// present and stay optional in the result, which lets a caller tell an absent seq from seq 0.
template <>
struct Record<RemoteError> {
  static constexpr std::string_view name = "RemoteError";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 6> members{{{"kind", Presence::Required},
                                                      {"message", Presence::Optional},
                                                      {"hint", Presence::Optional},
                                                      {"path", Presence::Optional},
                                                      {"seq", Presence::Optional},
                                                      {"offset", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, RemoteError& out) {
    switch (m) {
      case 0:
        return read_string(ctx, n, out.kind);
      case 1:
        return read_optional(ctx, n, out.message, read_string);
      case 2:
        return read_optional(ctx, n, out.hint, read_string);
      case 3:
        return read_optional(ctx, n, out.path, read_string);
      case 4:
        return read_optional(ctx, n, out.seq, read_u64);
      // Takes position 5, offset, which like seq is read as an unsigned 64-bit number.
      default:
        return read_optional(ctx, n, out.offset, read_u64);
    }
  }
};

// Wraps a RemoteError under "error". The wrapped and the bare form have separate entry points
// below, so a caller must know which one it holds.
template <>
struct Record<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"error", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, ErrorEnvelope& out) {
    return read_record(ctx, n, out.error);
  }
};

// accepted is Required and read as a boolean, so a reply that lacks it is not quietly taken as a
// refusal or a consent.
template <>
struct Record<AccessCheckResponse> {
  static constexpr std::string_view name = "AccessCheckResponse";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"accepted", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, AccessCheckResponse& out) {
    return read_bool(ctx, n, out.accepted);
  }
};

// The one shape here that sets deny_unknown; the rest leave it false. Its table is the complete
// list of members, so a new field must be added here before a sender may use it.
template <>
struct Record<Failure> {
  static constexpr std::string_view name = "Failure";
  static constexpr bool deny_unknown = true;
  static constexpr std::array<MemberSpec, 2> members{{{"kind", Presence::Required}, {"message", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, Failure& out) {
    // Both members are strings, so the index only picks the target: 0 is kind, 1 is message.
    return read_string(ctx, n, m == 0 ? out.kind : out.message);
  }
};


namespace {

// R appears only in the return type and cannot be deduced, so each caller names it. That choice
// selects the Record specialization that governs the read.
template <typename R>
WireResult<R> from_text(std::string_view text) {
  return record_from_text<R>(text);
}

// For JSON that is already parsed. It relies on the same Record<R> as the text route, so a change
// to a table affects both.
template <typename R>
WireResult<R> from_value(const nlohmann::json& value) {
  return record_from_value<R>(value);
}

}  // namespace

// Works in two steps, text to tree and tree to json value, and applies no Record, so no member is
// required or typed. A syntax error ends it before the second step.
WireResult<nlohmann::json> parse_json_document(std::string_view text) {
  auto tree = parse_tree(text);
  // The tree and the result are different expected types, so the error is moved out and wrapped
  // again.
  if (!tree) return std::unexpected(std::move(tree.error()));
  return value_from_tree(*tree);
}

// This and the functions below only bind a record type to a route; presence and type rules live in
// the Record tables above.
WireResult<AccessCheckResponse> access_check_response_from_json(std::string_view text) {
  return from_text<AccessCheckResponse>(text);
}
WireResult<PoolEnvelope> pool_envelope_from_json(std::string_view text) { return from_text<PoolEnvelope>(text); }
WireResult<PoolsEnvelope> pools_envelope_from_json(std::string_view text) { return from_text<PoolsEnvelope>(text); }
// Expects the message under its "message" key; message_wire_from_json takes the same record
// without that wrapper.
WireResult<MessageEnvelope> message_envelope_from_json(std::string_view text) {
  return from_text<MessageEnvelope>(text);
}
WireResult<ErrorEnvelope> error_envelope_from_json(std::string_view text) { return from_text<ErrorEnvelope>(text); }
WireResult<MessageWire> message_wire_from_json(std::string_view text) { return from_text<MessageWire>(text); }
// Takes the bare error object, {"kind": ...}. Text of the form {"error": {...}} belongs to
// error_envelope_from_json.
WireResult<RemoteError> remote_error_from_json(std::string_view text) { return from_text<RemoteError>(text); }
// Takes a pool record with no "pool" key around it, the form serialize_pool_info_wire produces.
WireResult<PoolInfoWire> pool_info_wire_from_json(std::string_view text) { return from_text<PoolInfoWire>(text); }
WireResult<BoundsWire> bounds_wire_from_json(std::string_view text) { return from_text<BoundsWire>(text); }
WireResult<PoolMetricsWire> pool_metrics_wire_from_json(std::string_view text) {
  return from_text<PoolMetricsWire>(text);
}
WireResult<PoolUtilizationWire> pool_utilization_wire_from_json(std::string_view text) {
  return from_text<PoolUtilizationWire>(text);
}
WireResult<PoolAgeWire> pool_age_wire_from_json(std::string_view text) { return from_text<PoolAgeWire>(text); }
WireResult<Failure> failure_from_json(std::string_view text) { return from_text<Failure>(text); }

WireResult<MessageWire> message_wire_from_value(const nlohmann::json& value) { return from_value<MessageWire>(value); }
// Reads a meta object on its own, from a parsed value; in the text routes it is read as part of a
// message.
WireResult<MessageMetaWire> message_meta_wire_from_value(const nlohmann::json& value) {
  return from_value<MessageMetaWire>(value);
}
// As with text, the value must have the "error" wrapper here, and must not have it for
// remote_error_from_value.
WireResult<ErrorEnvelope> error_envelope_from_value(const nlohmann::json& value) {
  return from_value<ErrorEnvelope>(value);
}
WireResult<RemoteError> remote_error_from_value(const nlohmann::json& value) { return from_value<RemoteError>(value); }

}  // namespace tarnwick::api
