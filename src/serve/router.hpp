// Path routing over the raw request path. Patterns are literal segments and
// `:name` parameters of exactly one non-empty segment; the path is matched
// as received (percent-encoded, never normalised) and only parameter values
// are decoded. A literal segment wins over a parameter at the same place,
// and the match backs off to the parameter when the literal leads nowhere.
// The router matches the path first and the method second: a GET also
// answers HEAD, a known path with another method is a 405 with the allowed
// methods, and an unknown path a 404.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/url.hpp"
#include "core/error.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

struct PathParam {
  std::string name;
  std::string raw;    // as received
  std::string value;  // percent-decoded; bytes, not checked for UTF-8
};

struct PathParams {
  std::vector<PathParam> items;
  // The decoded value of the parameter of that name.
  std::optional<std::string_view> find(std::string_view name) const {
    for (const PathParam& p : items)
      if (p.name == name) return std::string_view(p.value);
    return std::nullopt;
  }
};

template <typename Handler>
struct RouteFound {
  const Handler* handler;
  // The registered pattern, for logs and activity; valid while the router is
  // not changed.
  std::string_view pattern;
  PathParams params;
  // A HEAD served by the GET handler: the engine sends no body.
  bool head_as_get = false;
};

struct RouteMethodNotAllowed {
  std::string allow;  // the Allow field value
};

struct RouteNotFound {};

template <typename Handler>
using RouteMatch = std::variant<RouteFound<Handler>, RouteMethodNotAllowed, RouteNotFound>;

// The router's own plain-text replies.
inline Rejection route_not_found_reply() { return plain_text_rejection(404, "no route for this path\n"); }
inline Rejection method_not_allowed_reply(const RouteMethodNotAllowed& m) {
  Rejection reply = plain_text_rejection(405, "method not allowed for this path\n");
  reply.headers.set("allow", m.allow);
  return reply;
}

namespace detail {
using PathSegments = std::vector<std::string_view>;

// "/" alone is the one empty segment; otherwise the text after the leading
// "/" split at every "/", into `out`.
inline void split_path_segments(std::string_view path, PathSegments& out) {
  out.clear();
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}
}  // namespace detail

template <typename Handler>
class Router {
 public:
  Router() : nodes_(1) {}

  // Registers `handler` for `method` (compared exactly) on `pattern`. An
  // ill-formed pattern, a parameter name that differs from the one already
  // at that place, or a method already registered on the pattern is an
  // Internal error and registers nothing.
  core::Status add(std::string_view method, std::string_view pattern, Handler handler) {
    auto segments = parse_pattern(pattern);
    if (!segments) return std::unexpected(std::move(segments.error()));
    // Check along the nodes that exist before creating any.
    std::optional<std::size_t> walk = 0;
    for (const Segment& s : *segments) {
      if (!walk) break;
      const Node& n = nodes_[*walk];
      if (s.param) {
        if (n.param_child && nodes_[*n.param_child].param_name != s.text) {
          return core::fail(core::ErrorKind::Internal, "route parameters at the same place need the same name: " +
                                               std::string(pattern));
        }
        walk = n.param_child;
      } else {
        auto it = n.literals.find(s.text);
        walk = it == n.literals.end() ? std::nullopt : std::optional<std::size_t>(it->second);
      }
    }
    if (walk && nodes_[*walk].route) {
      for (const auto& [m, h] : routes_[*nodes_[*walk].route].methods) {
        if (m == method) {
          return core::fail(core::ErrorKind::Internal, "route registered twice: " + std::string(method) + " " +
                                               std::string(pattern));
        }
      }
    }

    std::size_t node = 0;
    for (const Segment& s : *segments) {
      if (s.param) {
        if (!nodes_[node].param_child) {
          nodes_.emplace_back();
          nodes_.back().param_name = s.text;
          nodes_[node].param_child = nodes_.size() - 1;
        }
        node = *nodes_[node].param_child;
      } else {
        auto it = nodes_[node].literals.find(s.text);
        if (it == nodes_[node].literals.end()) {
          nodes_.emplace_back();
          const std::size_t child = nodes_.size() - 1;
          nodes_[node].literals.emplace(s.text, child);
          node = child;
        } else {
          node = it->second;
        }
      }
    }
    if (!nodes_[node].route) {
      routes_.push_back(Route{std::string(pattern), {}});
      nodes_[node].route = routes_.size() - 1;
    }
    Route& route = routes_[*nodes_[node].route];
    route.methods.emplace_back(std::string(method), std::move(handler));
    return {};
  }

  // Adds every route of `other`, as `add` would, in its order; stops at the
  // first one refused.
  core::Status merge(Router&& other) {
    for (Route& r : other.routes_) {
      for (auto& [m, h] : r.methods) {
        if (auto s = add(m, r.pattern, std::move(h)); !s) return s;
      }
    }
    return {};
  }

  // `path` is the request path without its query; an empty path counts as "/".
  RouteMatch<Handler> match(std::string_view method, std::string_view path) const {
    if (path.empty()) path = "/";
    if (path.front() != '/') return RouteNotFound{};
    // Kept by each thread from match to match: once they have grown, a
    // match allocates nothing for them.
    thread_local detail::PathSegments segments;
    thread_local Captured captured;  // (param node, segment index)
    detail::split_path_segments(path, segments);
    captured.clear();
    auto node = find_node(0, segments, 0, captured);
    if (!node) return RouteNotFound{};
    const Route& route = routes_[*nodes_[*node].route];

    const Handler* handler = nullptr;
    bool head_as_get = false;
    for (const auto& [m, h] : route.methods) {
      if (m == method) handler = &h;
    }
    if (!handler && method == "HEAD") {
      for (const auto& [m, h] : route.methods) {
        if (m == "GET") {
          handler = &h;
          head_as_get = true;
        }
      }
    }
    if (!handler) return RouteMethodNotAllowed{allow_text(route)};

    RouteFound<Handler> found{handler, route.pattern, {}, head_as_get};
    for (const auto& [param_node, index] : captured) {
      const std::string_view raw = segments[index];
      found.params.items.push_back(
          PathParam{nodes_[param_node].param_name, std::string(raw), api::percent_decode(raw)});
    }
    return found;
  }

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
  };
  using Captured = std::vector<std::pair<std::size_t, std::size_t>>;

  struct Node {
    std::map<std::string, std::size_t, std::less<>> literals;
    std::optional<std::size_t> param_child;
    std::string param_name;
    std::optional<std::size_t> route;
  };

  struct Route {
    std::string pattern;
    std::vector<std::pair<std::string, Handler>> methods;  // registration order
  };

  static core::Result<std::vector<Segment>> parse_pattern(std::string_view pattern) {
    auto bad = [&] { return core::fail(core::ErrorKind::Internal, "ill-formed route pattern: " + std::string(pattern)); };
    if (pattern.empty() || pattern.front() != '/') return bad();
    std::vector<Segment> out;
    detail::PathSegments parts;
    detail::split_path_segments(pattern, parts);
    for (std::string_view part : parts) {
      if (part.empty() && parts.size() > 1) return bad();
      if (part.starts_with(':')) {
        if (part.size() == 1) return bad();
        out.push_back(Segment{std::string(part.substr(1)), true});
      } else {
        out.push_back(Segment{std::string(part), false});
      }
    }
    return out;
  }

  // Depth-first: the literal child first, then the parameter child. The
  // depth is bounded by the longest pattern, not by the request.
  std::optional<std::size_t> find_node(std::size_t node, const detail::PathSegments& segments, std::size_t index,
                                       Captured& captured) const {
    const Node& n = nodes_[node];
    if (index == segments.size()) return n.route ? std::optional<std::size_t>(node) : std::nullopt;
    if (auto it = n.literals.find(segments[index]); it != n.literals.end()) {
      if (auto hit = find_node(it->second, segments, index + 1, captured)) return hit;
    }
    if (n.param_child && !segments[index].empty()) {
      captured.emplace_back(*n.param_child, index);
      if (auto hit = find_node(*n.param_child, segments, index + 1, captured)) return hit;
      captured.pop_back();
    }
    return std::nullopt;
  }

  // Registration order, HEAD right after a GET that implies it.
  static std::string allow_text(const Route& route) {
    std::vector<std::string_view> methods;
    auto add_method = [&](std::string_view m) {
      for (std::string_view have : methods)
        if (have == m) return;
      methods.push_back(m);
    };
    for (const auto& [m, h] : route.methods) {
      add_method(m);
      if (m == "GET") add_method("HEAD");
    }
    std::string out;
    for (std::string_view m : methods) {
      if (!out.empty()) out += ", ";
      out += m;
    }
    return out;
  }

  std::vector<Node> nodes_;
  std::vector<Route> routes_;
};

}  // namespace tarnwick::serve
