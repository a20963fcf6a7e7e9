// Validation of the serve run options: defaults, the order of the checks
// and their exact texts, the TLS and front certificate files, the stored
// JSON form and the merge of an installation.
#include <gtest/gtest.h>

#include <unistd.h>

#include "serve_config/serve_config.hpp"
#include "api/socket_address.hpp"
#include "secure_serve/tls_config.hpp"
#include "support/engine_support.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::serve_config {
using core::Error;
using core::ErrorKind;

using api::SocketAddress;

namespace {

namespace fs = std::filesystem;

// Error hints are compared whole with these texts, so any rewording in the builder has to be
// repeated here, down to the spaces where the string literals join.
constexpr std::string_view kOriginHint =
    "Use https://HOST:PORT without a pool path, credentials, query, or fragment. --remote-bind controls the "
    "listening interface.";
constexpr std::string_view kRemoteHint =
    "Use a numeric IP:port, such as 100.101.102.103:9743 or [fd7a:115c:a1e0::abcd]:9743. Pass the public DNS name "
    "as SERVER.";
constexpr std::string_view kUdpHint = "Use a numeric IP:port, such as 127.0.0.1:9701 or [::1]:9701.";

// One refused set of options and everything its error must show. The loop checks the absence of a
// hint or cause as strictly as its presence.
struct Refusal {
  const char* name;
  ServeRunArgs args;
  std::string message;
  // Empty means the error must carry no hint at all; it does not mean that the hint goes
  // unchecked.
  std::optional<std::string_view> hint;
  // True where the error must wrap an underlying one. Only the two rows whose origin text does not
  // parse as a URL set it; an origin that parses but has the wrong form has no cause.
  bool has_cause = false;
};

// The server's own check of a TLS pair, as the serve entry passes it.
const TlsPairCheck kTlsPair = secure_serve::check_tls_material;

// Builds the arguments in a single expression, so a table row names only the options it sets.
// Every other field stays absent, which the builder treats differently from a field given as zero
// or as an empty string.
ServeRunArgs with(auto&& set) {
  ServeRunArgs args;
  set(args);
  return args;
}

// With nothing given, the result still has both listeners and all three limits, while the server
// address, UDP input and certificate paths stay absent.
TEST(ServeConfig, DefaultsFillEveryAbsentOption) {
  auto config = build_serve_config(ServeRunArgs{}, kTlsPair);
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is never
  // read here on a result that holds a config.
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_FALSE(config->server);
  EXPECT_EQ(config->bind, "127.0.0.1:9700");
  EXPECT_EQ(config->remote_bind, "0.0.0.0:9743");
  EXPECT_FALSE(config->udp);
  EXPECT_FALSE(config->udp_followers());
  // 1048576 is 1024 * 1024, one mebibyte.
  EXPECT_EQ(config->max_body_bytes, 1048576u);
  EXPECT_EQ(config->max_tail_timeout_ms, 30000u);
  EXPECT_EQ(config->max_tail_concurrency, 64u);
  EXPECT_FALSE(config->tls_cert || config->tls_key || config->front_cert);
}

TEST(ServeConfig, OriginFormsAndTheRemotePortTheyImply) {
  struct Case {
    ServeRunArgs args;
    std::string server;
    std::string remote_bind;
  };
  const Case cases[] = {
      {with([](auto& a) { a.server = "https://Pools.Example.com"; }), "https://pools.example.com", "0.0.0.0:443"},
      {with([](auto& a) { a.server = "https://host:8443/"; }), "https://host:8443", "0.0.0.0:8443"},
      {with([](auto& a) { a.server = "https://host:443"; }), "https://host", "0.0.0.0:443"},
      // The older spelling keeps the default remote port whatever its own.
      {with([](auto& a) { a.shared_address = "https://host:8443"; }), "https://host:8443", "0.0.0.0:9743"},
      {with([](auto& a) { a.server = "https://bücher.example"; }), "https://xn--bcher-kva.example", "0.0.0.0:443"},
      // An explicit remote bind is kept as given.
      {with([](auto& a) {
         a.server = "https://host:8443";
         a.remote_bind = "[::]:9000";
       }),
       "https://host:8443", "[::]:9000"},
  };
  for (const Case& c : cases) {
    auto config = build_serve_config(c.args, kTlsPair);
    ASSERT_TRUE(config) << c.server << ": " << config.error().display();
    EXPECT_EQ(config->server, c.server);
    EXPECT_EQ(config->remote_bind, c.remote_bind) << c.server;
  }
}

// Each row is refused by one check, or breaks two rules at once to fix which of them is reported.
// Reordering the checks in the builder therefore breaks the rows with two problems even when every
// single check still works.
TEST(ServeConfig, RefusalsCarryTheirExactTexts) {
  const Refusal cases[] = {
      {"both origins", with([](auto& a) {
         // Each origin would be valid alone; giving both is the error, whether or not they agree
         // in form.
         a.server = "https://a";
         a.shared_address = "https://b";
       }),
       "supply the server address once, as SERVER or --shared-address", {}},
      {"origin path", with([](auto& a) { a.server = "https://host/pool"; }), "SERVER must be an HTTPS origin",
       kOriginHint},
      {"origin user", with([](auto& a) { a.server = "https://user@host"; }), "SERVER must be an HTTPS origin",
       kOriginHint},
      {"origin password", with([](auto& a) { a.server = "https://:pw@host"; }), "SERVER must be an HTTPS origin",
       kOriginHint},
      {"empty query", with([](auto& a) { a.server = "https://host/?"; }), "SERVER must be an HTTPS origin",
       kOriginHint},
      {"fragment", with([](auto& a) { a.server = "https://host#top"; }), "SERVER must be an HTTPS origin",
       kOriginHint},
      {"http", with([](auto& a) { a.server = "http://host"; }), "SERVER must be an HTTPS origin", kOriginHint},
      {"other scheme", with([](auto& a) { a.server = "ftp://host"; }), "SERVER must be an HTTPS origin", kOriginHint},
      {"not a url", with([](auto& a) { a.server = "install"; }), "SERVER must be an HTTPS origin", {}, true},
      {"legacy path", with([](auto& a) { a.shared_address = "https://host/x"; }),
       "--shared-address must be an HTTPS origin", kOriginHint},
      {"legacy not a url", with([](auto& a) { a.shared_address = ""; }), "--shared-address must be an HTTPS origin",
       {}, true},
      {"host name bind", with([](auto& a) { a.bind = "localhost:9700"; }), "invalid local bind address", {}},
      {"bind without port", with([](auto& a) { a.bind = "127.0.0.1"; }), "invalid local bind address", {}},
      {"unspecified bind", with([](auto& a) { a.bind = "0.0.0.0:9700"; }),
       "local administration must bind to a loopback address", {}},
      {"mapped loopback bind", with([](auto& a) { a.bind = "[::ffff:127.0.0.1]:9700"; }),
       "local administration must bind to a loopback address", {}},
      {"host name remote", with([](auto& a) { a.remote_bind = "pools.example.com:9743"; }),
       "invalid remote bind address", kRemoteHint},
      {"unbracketed v6 remote", with([](auto& a) { a.remote_bind = "::1:9743"; }), "invalid remote bind address",
       kRemoteHint},
      {"bad udp", with([](auto& a) { a.udp = "udp.example:9701"; }), "invalid UDP bind address", kUdpHint},
      {"empty udp", with([](auto& a) { a.udp = ""; }), "invalid UDP bind address", kUdpHint},
      {"multicast v4", with([](auto& a) { a.udp = "239.1.2.3:9701"; }),
       "UDP input cannot bind to a multicast address", {}},
      {"multicast v6", with([](auto& a) { a.udp = "[ff02::1]:9701"; }),
       "UDP input cannot bind to a multicast address", {}},
      {"broadcast", with([](auto& a) { a.udp = "255.255.255.255:9701"; }), "UDP cannot bind to a broadcast address",
       {}},
      {"same listener", with([](auto& a) {
         // The addresses match in host and in a non-zero port. The same pair with port 0 is
         // accepted, as AddressesThatPass shows.
         a.bind = "127.0.0.1:9743";
         a.remote_bind = "127.0.0.1:9743";
       }),
       "local and remote listeners need different addresses", {}},
      {"same v6 listener", with([](auto& a) {
         // The comparison covers IPv6 in the same way as IPv4.
         a.bind = "[::1]:9000";
         a.remote_bind = "[::1]:9000";
       }),
       "local and remote listeners need different addresses", {}},
      {"zero body", with([](auto& a) { a.max_body_bytes = 0; }),
       "--max-body-bytes must fit in memory and be greater than zero", {}},
      {"zero body and timeout", with([](auto& a) {
         // The body limit is checked ahead of the tail timeout, so only the body limit is named.
         a.max_body_bytes = 0;
         a.max_tail_timeout_ms = 0;
       }),
       "--max-body-bytes must fit in memory and be greater than zero", {}},
      {"zero timeout and concurrency", with([](auto& a) {
         // The timeout comes before the concurrency. Together with the row above, this fixes the
         // order body, timeout, concurrency.
         a.max_tail_timeout_ms = 0;
         a.max_tail_concurrency = 0;
       }),
       "--max-tail-timeout-ms must be greater than zero", {}},
      {"zero concurrency", with([](auto& a) { a.max_tail_concurrency = 0; }),
       "--max-tail-concurrency must be greater than zero", {}},
      {"key alone", with([](auto& a) { a.tls_key = "/nonexistent/key.pem"; }),
       "--tls-cert and --tls-key must be supplied together", {}},
      {"cert alone", with([](auto& a) { a.tls_cert = "/nonexistent/cert.pem"; }),
       "--tls-cert and --tls-key must be supplied together", {}},
      // The first problem in the order of the checks is the one reported.
      {"bind before limits", with([](auto& a) {
         // Port 1 is no problem in itself; the unspecified host is refused before the zero body
         // limit is looked at.
         a.bind = "0.0.0.0:1";
         a.max_body_bytes = 0;
       }),
       "local administration must bind to a loopback address", {}},
      {"origin before bind", with([](auto& a) {
         // Both values are bad, but the origin is examined first, so the unparsable bind goes
         // unmentioned.
         a.server = "http://x";
         a.bind = "nope";
       }),
       "SERVER must be an HTTPS origin", kOriginHint},
      {"limits before TLS", with([](auto& a) {
         // A key without its certificate is also an error, yet the limits are settled before the
         // TLS options. The path "/k" therefore never needs to exist.
         a.max_tail_concurrency = 0;
         a.tls_key = "/k";
       }),
       "--max-tail-concurrency must be greater than zero", {}},
  };
  for (const Refusal& c : cases) {
    auto config = build_serve_config(c.args, kTlsPair);
    // ASSERT leaves the whole test at the first row that is wrongly accepted, because error()
    // below may only be read on a failed result.
    ASSERT_FALSE(config) << c.name;
    const Error& e = config.error();
    // Every refusal in this table is a usage error. Problems with the files themselves are tested
    // separately and can have another kind.
    EXPECT_EQ(e.kind(), ErrorKind::Usage) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    if (c.hint) {
      EXPECT_EQ(e.hint(), std::string(*c.hint)) << c.name;
    } else {
      // A hint that should not be there is printed with the row's name, so the failure shows which
      // text slipped in.
      EXPECT_FALSE(e.hint()) << c.name << ": " << e.hint().value_or("");
    }
    EXPECT_EQ(e.source() != nullptr, c.has_cause) << c.name;
    // None of these errors concerns a file that was opened, so none names a path. That includes
    // the rows with only a key or only a certificate, which are refused for the missing half.
    EXPECT_FALSE(e.path()) << c.name;
  }
}

TEST(ServeConfig, AddressesThatPass) {
  const ServeRunArgs cases[] = {
      with([](auto& a) { a.bind = "127.1.2.3:9700"; }),
      with([](auto& a) { a.bind = "[::1]:9700"; }),
      with([](auto& a) { a.udp = "192.168.1.255:9701"; }),  // a subnet broadcast is not recognised
      with([](auto& a) { a.udp = "[::]:9701"; }),
      // Two listeners on any free port, or on different addresses, never meet.
      with([](auto& a) {
        // Port 0 asks the system for a free port, so equal texts here do not mean equal listeners.
        // The check for matching addresses has to exempt it.
        a.bind = "127.0.0.1:0";
        a.remote_bind = "127.0.0.1:0";
      }),
      with([](auto& a) {
        a.bind = "127.0.0.1:9743";
        a.remote_bind = "0.0.0.0:9743";
      }),
      with([](auto& a) {
        // Equal ports are no conflict when the hosts differ, here even in address family.
        a.bind = "[::1]:9743";
        a.remote_bind = "127.0.0.1:9743";
      }),
  };
  for (const ServeRunArgs& args : cases) {
    auto config = build_serve_config(args, kTlsPair);
    EXPECT_TRUE(config) << args.bind.value_or("") << " " << args.udp.value_or("") << ": "
                        << (config ? "" : config.error().display());
  }
}

TEST(ServeConfig, UdpFollowImpliesUdpInput) {
  auto implied = build_serve_config(with([](auto& a) { a.udp_follow = true; }), kTlsPair);
  ASSERT_TRUE(implied);
  EXPECT_EQ(implied->udp, "127.0.0.1:9701");
  EXPECT_TRUE(implied->udp_followers());

  // An address that is given is kept; the implied one only fills a gap.
  auto given = build_serve_config(with([](auto& a) {
    a.udp = "[::1]:9800";
    a.udp_follow = true;
  }), kTlsPair);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->udp, "[::1]:9800");

  // An explicit false must not switch the input on. The builder has to look at the value and not
  // merely at whether the option is present.
  auto off = build_serve_config(with([](auto& a) { a.udp_follow = false; }), kTlsPair);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->udp);
}

// Gives each test its own directory with a certificate, the key that signed it and a second key
// that belongs to neither.
class ServeConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = testing::make_key("P-256");
    cert = dir / "cert.pem";
    key_file = dir / "key.pem";
    testing::write_text(cert, testing::self_signed_pem(key.get(), "server"));
    testing::write_text(key_file, testing::pkcs8_pem(key.get()));
    // A valid key in its own right, so a test that pairs it with the certificate fails on the
    // mismatch and not on parsing.
    auto other = testing::make_key("P-256");
    other_key = dir / "other-key.pem";
    testing::write_text(other_key, testing::pkcs8_pem(other.get()));
  }
  testing::TempDir dir;
  fs::path cert, key_file, other_key;
};

// The stored paths are free of links and "..", so they name the same files however they were
// written on the command line.
TEST_F(ServeConfigFiles, PathsAreCanonicalAfterTheFilesLoad) {
  fs::create_directory(dir / "sub");
  // The link points back at the directory that holds it, so dir/link/cert.pem is dir/cert.pem
  // reached by another route.
  fs::create_directory_symlink(dir.path(), dir / "link");
  auto config = build_serve_config(with([&](auto& a) {
    a.tls_cert = dir / "link" / "cert.pem";
    // "sub" has to exist for this path to resolve, which is why the test creates it first.
    a.tls_key = dir / "sub" / ".." / "key.pem";
    a.front_cert = dir / "link" / "cert.pem";
  }), kTlsPair);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->tls_cert, fs::canonical(cert));
  EXPECT_EQ(config->tls_key, fs::canonical(key_file));
  EXPECT_EQ(config->front_cert, fs::canonical(cert));
}

TEST_F(ServeConfigFiles, RelativePathsResolveAgainstTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is restored straight after the call and
  // before any assertion, since a failing ASSERT would return early and leave later tests in a
  // directory that is about to go.
  fs::current_path(dir.path());
  auto config = build_serve_config(with([](auto& a) { a.front_cert = "cert.pem"; }), kTlsPair);
  fs::current_path(before);
  ASSERT_TRUE(config) << config.error().display();
  // The result is absolute, so it still names the file after the working directory has changed
  // back.
  EXPECT_EQ(config->front_cert, fs::canonical(cert));
}

// Three different stages report here: the TLS pair check, the resolving of a path and the reading
// of the certificate.
TEST_F(ServeConfigFiles, FileProblemsComeFromTheirChecks) {
  // A pair that does not belong together fails as TLS material.
  auto mismatched = build_serve_config(with([&](auto& a) {
    // Both files exist and parse alone; only taking them together shows the fault.
    a.tls_cert = cert;
    a.tls_key = other_key;
  }), kTlsPair);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "invalid TLS certificate or key");

  auto missing_front = build_serve_config(with([&](auto& a) { a.front_cert = dir / "missing.pem"; }), kTlsPair);
  ASSERT_FALSE(missing_front);
  // A missing file is an I/O error and not a usage error, unlike the refusals made from the option
  // texts.
  EXPECT_EQ(missing_front.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing_front.error().message(), "failed to resolve service path");
  // The path is reported as it was given, because a file that does not exist has no canonical
  // form.
  EXPECT_EQ(missing_front.error().path(), dir / "missing.pem");
  EXPECT_FALSE(missing_front.error().hint());

  // A readable file that holds no certificate.
  auto not_cert = build_serve_config(with([&](auto& a) { a.front_cert = key_file; }), kTlsPair);
  ASSERT_FALSE(not_cert);
  EXPECT_EQ(not_cert.error().message(), "certificate file contains no certificate");
  // Here resolving succeeded before the content was found wanting, so the error names the
  // canonical path.
  EXPECT_EQ(not_cert.error().path(), fs::canonical(key_file));
}

// The exact dump fixes both the key order and the treatment of absent fields: most are written as
// null, but udp and udp_follow are left out altogether.
TEST(ServeConfigJson, StoredFormKeysAndAbsentFields) {
  ServeRunArgs empty;
  EXPECT_EQ(serve_run_args_to_json(empty).dump(),
            R"({"server":null,"bind":null,"remote_bind":null,"shared_address":null,"front_cert":null,)"
            R"("tls_cert":null,"tls_key":null,"max_body_bytes":null,"max_tail_timeout_ms":null,)"
            R"("max_tail_concurrency":null})");

  // Every field is set, even both origins, which the builder would refuse together. The conversion
  // only carries values and does not validate them.
  ServeRunArgs full;
  full.server = "https://h";
  full.bind = "127.0.0.1:1";
  full.remote_bind = "0.0.0.0:2";
  full.udp = "127.0.0.1:3";
  // False is stored as a value of its own, so the key must appear even though absence would lead
  // to the same behaviour.
  full.udp_follow = false;
  full.shared_address = "https://s";
  full.front_cert = "/f.pem";
  full.tls_cert = "/c.pem";
  full.tls_key = "/k.pem";
  // The largest unsigned 64-bit value, 2^64 - 1. It survives the round trip only if it is never
  // held as a signed integer or a double.
  full.max_body_bytes = 18446744073709551615u;
  full.max_tail_timeout_ms = 5;
  full.max_tail_concurrency = 6;
  auto json = serve_run_args_to_json(full);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order is that of the options and not alphabetical, so the writer needs a JSON type that
  // keeps insertion order. With values present, udp and udp_follow take their place after
  // remote_bind.
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "bind", "remote_bind", "udp", "udp_follow", "shared_address",
                                            "front_cert", "tls_cert", "tls_key", "max_body_bytes",
                                            "max_tail_timeout_ms", "max_tail_concurrency"}));
  // Parsing into plain nlohmann::json sorts the keys, so this also shows that the reader does not
  // depend on their order.
  auto back = serve_run_args_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(ServeConfigJson, ReadingIsLenientAboutKeysAndStrictAboutTypes) {
  // A null, a missing key and an unknown key are all accepted: server stays absent as if never
  // written, and "extra" is ignored whatever it holds.
  auto sparse = serve_run_args_from_json(nlohmann::json::parse(R"({"server":null,"bind":"127.0.0.1:1","extra":[1]})"));
  ASSERT_TRUE(sparse) << sparse.error();
  ServeRunArgs expected;
  expected.bind = "127.0.0.1:1";
  EXPECT_EQ(*sparse, expected);

  // The limits take only non-negative whole numbers, so -1 and 1.5 are refused and not converted;
  // the flag takes no string and the path no number.
  for (const char* text : {R"({"max_body_bytes":-1})", R"({"max_body_bytes":1.5})", R"({"udp_follow":"yes"})",
                           R"({"tls_cert":7})"}) {
    auto refused = serve_run_args_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(refused) << text;
    // Only part of the text is compared, which leaves the rest of the message free to change.
    EXPECT_NE(refused.error().find("invalid type"), std::string::npos) << refused.error();
  }
  auto not_object = serve_run_args_from_json(nlohmann::json::parse("[]"));
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().find("struct ServeRunArgs"), std::string::npos) << not_object.error();
}

// A removal flag may not be combined with a given option that it would undo. Nothing is saved in
// these cases, so the conflict depends on the new options alone.
TEST(ServeConfigInstall, RemovalFlagsConflictWithWhatTheyRemove) {
  struct Case {
    ServeRunArgs given;
    bool no_udp;
    bool no_udp_follow;
    const char* message;
  };
  const Case cases[] = {
      {with([](auto& a) { a.udp = "127.0.0.1:9701"; }), true, false, "--no-udp conflicts with --udp"},
      {with([](auto& a) { a.udp_follow = true; }), true, false, "--no-udp conflicts with --udp-follow"},
      {with([](auto& a) { a.udp_follow = true; }), false, true, "--no-udp-follow conflicts with --udp-follow"},
      // Checked before anything else, an invalid bind included.
      {with([](auto& a) {
         a.udp_follow = true;
         a.bind = "x";
       }),
       true, false, "--no-udp conflicts with --udp-follow"},
      {with([](auto& a) {
         // With no removal flag the refusal matches the one from build_serve_config: the new
         // options may not name both origins either.
         a.server = "https://a";
         a.shared_address = "https://b";
       }),
       false, false, "supply the server address once, as SERVER or --shared-address"},
  };
  for (const Case& c : cases) {
    auto merged = merge_install_options(std::nullopt, c.given, c.no_udp, c.no_udp_follow, kTlsPair);
    ASSERT_FALSE(merged) << c.message;
    EXPECT_EQ(merged.error().message(), c.message);
    EXPECT_EQ(merged.error().kind(), ErrorKind::Usage);
  }
  // A false --udp-follow does not conflict.
  EXPECT_TRUE(merge_install_options(std::nullopt, with([](auto& a) { a.udp_follow = false; }), true, true, kTlsPair));
}

// Saved options form the base, given ones replace them field by field, and the removal flags clear
// what was saved. What comes out is a complete config, as from build_serve_config.
TEST(ServeConfigInstall, GivenOptionsReplaceSavedOnes) {
  auto saved = build_serve_config(with([](auto& a) {
    a.server = "https://old:8443";
    a.udp = "127.0.0.1:9800";
    a.udp_follow = true;
    a.max_body_bytes = 10;
  }), kTlsPair);
  ASSERT_TRUE(saved);
  const ServeRunArgs previous = to_run_args(*saved);

  // A new origin in the other spelling replaces the old one and leaves the
  // saved remote bind alone.
  auto origin =
      merge_install_options(previous, with([](auto& a) { a.shared_address = "https://new"; }), false, false, kTlsPair);
  ASSERT_TRUE(origin) << origin.error().display();
  EXPECT_EQ(origin->server, "https://new");
  EXPECT_EQ(origin->remote_bind, "0.0.0.0:8443");
  EXPECT_EQ(origin->max_body_bytes, 10u);
  EXPECT_EQ(origin->udp, "127.0.0.1:9800");

  auto no_udp = merge_install_options(previous, ServeRunArgs{}, true, false, kTlsPair);
  ASSERT_TRUE(no_udp);
  EXPECT_FALSE(no_udp->udp);
  EXPECT_EQ(no_udp->udp_follow, false);

  // The address is replaced and the followers are dropped in one call: --no-udp-follow clears the
  // saved true but leaves the UDP input itself on.
  auto new_udp =
      merge_install_options(previous, with([](auto& a) { a.udp = "127.0.0.1:9900"; }), false, true, kTlsPair);
  ASSERT_TRUE(new_udp);
  EXPECT_EQ(new_udp->udp, "127.0.0.1:9900");
  EXPECT_FALSE(new_udp->udp_followers());

  // The merged record is validated.
  auto zero = merge_install_options(previous, with([](auto& a) { a.max_tail_timeout_ms = 0; }), false, false, kTlsPair);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "--max-tail-timeout-ms must be greater than zero");
}

TEST(ServeConfigInstall, InstalledServersNeedFixedPorts) {
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto set : {+[](ServeRunArgs& a) { a.bind = "127.0.0.1:0"; },
                   +[](ServeRunArgs& a) { a.remote_bind = "0.0.0.0:0"; },
                   +[](ServeRunArgs& a) { a.udp = "127.0.0.1:0"; }}) {
    ServeRunArgs args;
    set(args);
    // Port 0 is valid for an ordinary run, so building succeeds and the separate check afterwards
    // is what refuses it.
    auto config = build_serve_config(args, kTlsPair);
    ASSERT_TRUE(config);
    auto fixed = require_fixed_listener_ports(*config);
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error().message(), "installed servers require fixed listener ports");
  }
  // The defaults have fixed ports throughout, 9700 and 9743, and so does the implied UDP address
  // with 9701.
  auto config = build_serve_config(with([](auto& a) { a.udp_follow = true; }), kTlsPair);
  ASSERT_TRUE(config);
  EXPECT_TRUE(require_fixed_listener_ports(*config));
}

TEST(SocketAddress, NumericFormsOnly) {
  using api::parse_socket_address;
  using api::socket_address_text;
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Accepted texts come back in short form: "[0:0::1]:1" as "[::1]:1" and port "0009" as 9.
  // Leading zeros are refused in an IPv4 part, though, and a port above 65535, a sign, missing
  // brackets around IPv6 or a scope given by name are refused too.
  const Case cases[] = {
      {"127.0.0.1:9700", "127.0.0.1:9700"},
      {"[::1]:9700", "[::1]:9700"},
      {"[0:0::1]:1", "[::1]:1"},
      {"1.2.3.4:0009", "1.2.3.4:9"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5"},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"localhost:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(socket_address_text(*parsed), c.shown);
    }
  }
}

// The kept last text must never stand for another address: each in turn,
// repeated and alternating, as its own to_string() gives it.
TEST(SocketAddress, AddressTextIsEachAddressOwn) {
  namespace ip = boost::asio::ip;
  const ip::address v4 = ip::make_address("127.0.0.1");
  const ip::address other_v4 = ip::make_address("10.0.0.7");
  const ip::address v6 = ip::make_address("::1");
  const ip::address mapped = ip::make_address("::ffff:127.0.0.1");
  // The scope is set apart from the address bytes, so a comparison of the bytes alone would miss
  // it.
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(2);
  const ip::address addresses[] = {v4, v4, other_v4, v4, v6, mapped, v6, ip::address(scoped), v4};
  for (const ip::address& a : addresses) EXPECT_EQ(api::address_text(a), a.to_string());
}

}  // namespace
}  // namespace tarnwick::serve_config
