// The access routes of the real `serve`, driven with curl: the owner's
// status, invite, keys and revoke on the loopback listener, the key probe
// on the HTTPS listener, and every refusal between them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/access.hpp"
#include "api/local_server.hpp"
#include "core/digest.hpp"
#include "share_addresses/share_addresses.hpp"
#include "support/serve_fixture.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::testing {
using core::EvpPkeyPtr;
using core::X509Ptr;
using core::hex_lower;
using core::sha256;

namespace {

using nlohmann::json;

// What a test compares of a curl run: the HTTP status and the body, with the headers cut off.
struct Reply {
  int status = 0;
  std::string body;
};

std::string error_body(const std::string& kind, const std::string& message) {
  return R"({"error":{"kind":")" + kind + R"(","message":")" + message + R"("}})";
}

// A running server of a fresh directory with one access key, and curl on
// either listener.
class AccessServer {
 public:
  // The key is created in the initializer, before the server starts, so the server comes up on a
  // directory that already has one. Without extra options the server gets an empty list; otherwise
  // the extras go through loopback_serve_options.
  explicit AccessServer(std::vector<std::string> extra = {}) : key_(prepare_server_with_key(env_)) {
    server_.emplace(env_, extra.empty() ? std::vector<std::string>{} : loopback_serve_options(std::move(extra)));
    started_ = server_->ready();
    // Read after the server is ready. A failed read leaves the fingerprint empty, which started()
    // then reports.
    auto fingerprint = api::read_pinned_fingerprint(env_.pools());
    if (fingerprint) fingerprint_ = *fingerprint;
  }

  // Tests assert this first. The 64 characters are a SHA-256 in hex, so the check also catches a
  // fingerprint that could not be read.
  bool started() const { return started_ && fingerprint_.size() == 64; }
  const ServeEnv& env() const { return env_; }
  Server& server() { return *server_; }
  const std::string& key() const { return key_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // Sends no key and no fingerprint by itself; a test passes what it needs in extra.
  Reply local(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) const {
    return send(method, server_->local_url(path), std::move(extra));
  }
  // Makes curl verify the server against its own certificate, so a TLS failure appears as a
  // missing status and not as a reply.
  Reply https(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"--cacert", server_->cacert()});
    return send(method, server_->https_url(path), std::move(extra));
  }
  // The same with the bearer secret of `key`.
  Reply https_with(const std::string& key, const std::string& method, const std::string& path,
                   std::vector<std::string> extra = {}) const {
    // Sends the secret part of the key, not the full key text; the check route refuses the full
    // text, as a test below shows.
    extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + access_secret_of(key)});
    return https(method, path, std::move(extra));
  }

  // The header that the keys request carries, having no body; invite and revoke put the
  // fingerprint in their JSON instead.
  std::vector<std::string> fingerprint_header() const { return {"-H", "x-tarnwick-server-fingerprint: " + fingerprint_}; }

 private:
  static Reply send(const std::string& method, const std::string& url, std::vector<std::string> extra) {
    // -i makes curl print the status line and headers before the body, which is what the two
    // helpers below take apart.
    std::vector<std::string> args{"-i", "-X", method};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const Outcome out = curl(args);
    return Reply{status_of(out.out), body_of(out.out)};
  }

  // The order of these members matters. key_ is made from env_, so env_ must come first, and
  // server_ stands after it so that on destruction the server goes before its directory.
  ServeEnv env_;
  std::string key_;
  std::optional<Server> server_;
  bool started_ = false;
  std::string fingerprint_;
};

// Sends the serialized value byte for byte. The content type must be given, as curl would
// otherwise label the data as a form and the route would answer 415.
std::vector<std::string> json_body(const json& value) {
  return {"-H", "Content-Type: application/json", "--data-binary", value.dump()};
}

json invite_body(const std::string& name, const std::string& fingerprint) {
  return {{"name", name}, {"server_fingerprint", fingerprint}};
}

json revoke_body(const std::string& id, const std::string& fingerprint) {
  return {{"id", id}, {"server_fingerprint", fingerprint}};
}

// What the status route lists on this machine (the server inherits this
// process's environment).
json machine_addresses() {
  json out = json::array();
  // Calls the function directly and keeps its order, so that the result can be compared as text
  // with the server's reply.
  for (const auto& candidate : share_addresses::share_address_candidates())
    out.push_back(share_addresses::candidate_json(candidate));
  return out;
}

// Builds the path identity as the server writes it, one number for each byte of the canonical
// path: /tmp becomes [47,116,109,112].
std::string identity_of(const std::filesystem::path& dir) {
  json bytes = json::array();
  for (const char byte : std::filesystem::canonical(dir).string()) bytes.push_back(static_cast<unsigned char>(byte));
  return bytes.dump();
}

TEST(AccessRoutes, StatusWithAndWithoutSharedAddress) {
  {
    AccessServer run;
    ASSERT_TRUE(run.started());
    const Reply status = run.local("GET", "/v0/access/status");
    ASSERT_EQ(status.status, 200) << status.body;
    // The full text is compared, which fixes the alphabetical member order and the compact form.
    // Without a shared address the reply says so three times: ready is false, shared_address is
    // null and next_action tells what to do.
    EXPECT_EQ(status.body,
              R"({"addresses":)" + machine_addresses().dump() +
                  R"(,"next_action":"Restart with --shared-address to tell recipients where to connect.","pool_dir":)" +
                  json(run.env().pools().string()).dump() + R"(,"pool_dir_identity":)" + identity_of(run.env().pools()) +
                  R"(,"ready":false,"remote_bind":")" + run.server().https() + R"(","serve_options":["--bind",")" +
                  run.server().local() + R"("],"server_fingerprint":")" + run.fingerprint() +
                  R"(","shared_address":null})");
    // Status needs no fingerprint, but only the owner may ask.
    const Reply remote = run.https_with(run.key(), "GET", "/v0/access/status");
    EXPECT_EQ(remote.status, 401);
    EXPECT_EQ(remote.body, error_body("Permission", "access administration is local only"));
  }
  {
    // With a shared address ready turns true and next_action becomes null. The member count stays
    // at nine, as both members are still written.
    AccessServer run({"--shared-address", "https://share.example:8443"});
    ASSERT_TRUE(run.started());
    const Reply status = run.local("GET", "/v0/access/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const json reply = json::parse(status.body);
    EXPECT_EQ(reply.at("ready"), true);
    EXPECT_TRUE(reply.at("next_action").is_null());
    EXPECT_EQ(reply.at("shared_address"), "https://share.example:8443");
    EXPECT_EQ(reply.at("server_fingerprint"), run.fingerprint());
    EXPECT_EQ(reply.size(), 9u);
  }
}

// The status names what a restart command needs to start this server again
// as it runs: the ports in use (not the 0 it was asked for), UDP input and
// the limits given; started with them, the server listens where it did.
TEST(AccessRoutes, StatusNamesTheOptionsThatStartTheServerAgainAsItRuns) {
  // Port 0 asks for a free UDP port, so the options in the status must differ from the ones given
  // here.
  AccessServer run({"--udp=127.0.0.1:0", "--udp-follow", "--max-body-bytes", "4096"});
  ASSERT_TRUE(run.started());
  const std::uint16_t udp = run.server().udp_port();
  ASSERT_NE(udp, 0);
  const json status = json::parse(run.local("GET", "/v0/access/status").body);
  const std::vector<std::string> options = status.at("serve_options").get<std::vector<std::string>>();
  // Order and spelling are part of the check: --udp keeps its joined form with the real port, and
  // --bind appears with the port in use. The HTTPS address is not in this list but in remote_bind,
  // which is why it is added by hand for the restart below.
  EXPECT_EQ(options, (std::vector<std::string>{"--bind", run.server().local(), "--udp=127.0.0.1:" + std::to_string(udp),
                                                "--udp-follow", "--max-body-bytes", "4096"}));
  EXPECT_EQ(status.at("remote_bind"), run.server().https());

  // Kept as copies, to compare after the first server has stopped.
  const std::string local = run.server().local();
  const std::string https = run.server().https();
  // The first server must be gone before the second starts, because both want the same ports and
  // the same directory.
  ASSERT_EQ(run.server().stop().code, 0);
  std::vector<std::string> again = options;
  again.insert(again.end(), {"--remote-bind", status.at("remote_bind").get<std::string>()});
  Server restarted(run.env(), again);
  ASSERT_TRUE(restarted.ready());
  EXPECT_EQ(restarted.local(), local);
  EXPECT_EQ(restarted.https(), https);
  EXPECT_EQ(restarted.udp_port(), udp);
  // No -i here, so the output is the bare body and can be parsed directly.
  const json body = json::parse(curl({restarted.local_url("/v0/access/status")}).out);
  // The options describe themselves: a server started with them reports the same list again.
  EXPECT_EQ(body.at("serve_options"), status.at("serve_options"));
  EXPECT_EQ(restarted.stop().code, 0);
}

TEST(AccessRoutes, InvitedKeyIsCheckedListedAndRevoked) {
  AccessServer run;
  ASSERT_TRUE(run.started());

  // The name has spaces around it, and the listing further down must show it as plain phone.
  const Reply invited = run.local("POST", "/v0/access/invite", json_body(invite_body("  phone ", run.fingerprint())));
  ASSERT_EQ(invited.status, 200) << invited.body;
  const json invite = json::parse(invited.body);
  ASSERT_EQ(invite.size(), 1u);
  const std::string key = invite.at("access_key").get<std::string>();
  // The key text carries the server's fingerprint next to the secret.
  EXPECT_NE(key.find(run.fingerprint()), std::string::npos) << key;
  EXPECT_EQ(invited.body, json({{"access_key", key}}).dump());

  // The remote client's probe, with the new key and with the prepared one.
  EXPECT_EQ(run.https_with(key, "GET", "/v0/access/check").body, R"({"accepted":true})");
  // This probe is also needed for the listing below, since it gives the prepared key a last use.
  const Reply prepared = run.https_with(run.key(), "GET", "/v0/access/check");
  EXPECT_EQ(prepared.status, 200);
  EXPECT_EQ(prepared.body, R"({"accepted":true})");

  const Reply listed = run.local("GET", "/v0/access/keys", run.fingerprint_header());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json keys = json::parse(listed.body).at("keys");
  // The prepared key, named tests, comes first and the invited one second, and the checks by
  // position below rely on that.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].at("name"), "tests");
  EXPECT_EQ(keys[1].at("name"), "phone");
  EXPECT_EQ(keys[1].at("revoked"), false);
  // Just used by the probe.
  EXPECT_TRUE(keys[1].at("last_used_at").is_number());
  const std::string id = keys[1].at("id").get<std::string>();
  // Both keys have been probed and none is revoked yet, so one pattern fits both. Numbers are
  // copied from the parsed reply, because times differ from run to run.
  for (const json& summary : keys) {
    // Written in ascending key order, compactly.
    EXPECT_NE(listed.body.find(R"({"created_at":)" + summary.at("created_at").dump() + R"(,"id":")" +
                               summary.at("id").get<std::string>() + R"(","last_used_at":)" +
                               summary.at("last_used_at").dump() + R"(,"name":)" + summary.at("name").dump() +
                               R"(,"revoked":false})"),
              std::string::npos)
        << listed.body;
  }

  const Reply revoked = run.local("POST", "/v0/access/revoke", json_body(revoke_body(id, run.fingerprint())));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"id":")" + id + R"(","revoked":true})");
  // The running server refuses the key on the next request, without a restart, while the other key
  // on the line after the message check still works.
  const Reply refused = run.https_with(key, "GET", "/v0/access/check");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, error_body("Permission", "invalid access key"));
  EXPECT_EQ(run.https_with(run.key(), "GET", "/v0/access/check").status, 200);

  // Again: still revoked, still a success; the list keeps it.
  const Reply again = run.local("POST", "/v0/access/revoke", json_body(revoke_body(id, run.fingerprint())));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"id":")" + id + R"(","revoked":true})");
  // Revoking marks the key and does not remove it, so the listing keeps two entries in the same
  // order.
  const json after = json::parse(run.local("GET", "/v0/access/keys", run.fingerprint_header()).body).at("keys");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].at("revoked"), true);
  EXPECT_EQ(after[0].at("revoked"), false);

  // The revocation is in keys.json: a restarted server still refuses it.
  ASSERT_EQ(run.server().stop().code, 0);
  Server restarted(run.env());
  ASSERT_TRUE(restarted.ready());
  // Calls curl directly, because the helpers of AccessServer lead to the server that has been
  // stopped.
  const Outcome probe = curl({"-i", "--cacert", restarted.cacert(), "-H", "Authorization: Bearer " + access_secret_of(key),
                              restarted.https_url("/v0/access/check")});
  EXPECT_EQ(status_of(probe.out), 401) << probe.out;
}

TEST(AccessRoutes, AdministrationRefusals) {
  AccessServer run;
  ASSERT_TRUE(run.started());
  const std::string local_only = error_body("Permission", "access administration is local only");
  const std::string not_owner = error_body("Permission", "local server does not own the selected pool directory");
  // The same digits in upper case. The gate compares text and not hex values, so this must be
  // refused.
  std::string upper = run.fingerprint();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The HTTPS listener, even with a valid key and the right fingerprint.
  struct Remote {
    std::string method, path;
    std::vector<std::string> extra;
  };
  // Each request would pass the fingerprint check on the loopback listener, so the listener is the
  // reason for the refusal. The revoke names an id that does not exist and still gets the
  // local-only answer, not 404, so the gate comes before the lookup.
  const std::vector<Remote> remote = {
      {"POST", "/v0/access/invite", json_body(invite_body("x", run.fingerprint()))},
      {"GET", "/v0/access/keys", run.fingerprint_header()},
      {"POST", "/v0/access/revoke", json_body(revoke_body(std::string(64, '0'), run.fingerprint()))},
  };
  for (const Remote& r : remote) {
    const Reply reply = run.https_with(run.key(), r.method, r.path, r.extra);
    EXPECT_EQ(reply.status, 401) << r.path;
    EXPECT_EQ(reply.body, local_only) << r.path;
  }

  // The loopback listener with a fingerprint that is not exactly the server's.
  struct Local {
    std::string what, method, path;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  // The first six rows fail at the fingerprint and get 401; the revoke among them has an unknown
  // id too, but that is not reached. The last four have the right fingerprint and fail on content:
  // three spaces count as an empty name, 129 characters are one too many, and an unknown id gives
  // 404. The header written with a semicolon is curl's way to send a header with an empty value.
  const std::vector<Local> local = {
      {"keys without the header", "GET", "/v0/access/keys", {}, 401, not_owner},
      {"keys in upper case", "GET", "/v0/access/keys", {"-H", "x-tarnwick-server-fingerprint: " + upper}, 401, not_owner},
      {"keys with an empty header", "GET", "/v0/access/keys", {"-H", "x-tarnwick-server-fingerprint;"}, 401, not_owner},
      {"invite in upper case", "POST", "/v0/access/invite", json_body(invite_body("x", upper)), 401, not_owner},
      {"invite, another server", "POST", "/v0/access/invite", json_body(invite_body("x", std::string(64, 'f'))), 401,
       not_owner},
      {"revoke, empty fingerprint", "POST", "/v0/access/revoke", json_body(revoke_body(std::string(64, '0'), "")), 401,
       not_owner},
      {"invite with a blank name", "POST", "/v0/access/invite", json_body(invite_body("   ", run.fingerprint())), 400,
       error_body("Usage", "access key name must contain 1 to 128 characters")},
      {"invite with a name too long", "POST", "/v0/access/invite",
       json_body(invite_body(std::string(129, 'n'), run.fingerprint())), 400,
       error_body("Usage", "access key name must contain 1 to 128 characters")},
      {"revoke of an unknown id", "POST", "/v0/access/revoke",
       json_body(revoke_body(std::string(64, '0'), run.fingerprint())), 404,
       error_body("NotFound", "access key not found")},
  };
  for (const Local& l : local) {
    const Reply reply = run.local(l.method, l.path, l.extra);
    EXPECT_EQ(reply.status, l.status) << l.what << ": " << reply.body;
    EXPECT_EQ(reply.body, l.body) << l.what;
  }

  // Bodies the JSON extraction refuses before any gate: plain text, no
  // version header.
  struct Body {
    std::string what, path;
    std::vector<std::string> extra;
    int status;
  };
  // The statuses tell three stages apart: 415 for a body not declared as JSON, 400 for text that
  // does not parse, and 422 for valid JSON with a member absent or of the wrong type.
  const std::vector<Body> bodies = {
      {"no JSON content type", "/v0/access/invite", {"--data-binary", invite_body("x", run.fingerprint()).dump()}, 415},
      {"not JSON", "/v0/access/invite", {"-H", "Content-Type: application/json", "--data-binary", "{name"}, 400},
      {"no name", "/v0/access/invite", json_body({{"server_fingerprint", run.fingerprint()}}), 422},
      {"a name that is no string", "/v0/access/invite", json_body({{"name", 7}, {"server_fingerprint", run.fingerprint()}}),
       422},
      {"no fingerprint", "/v0/access/revoke", json_body({{"id", std::string(64, '0')}}), 422},
      {"an id that is no string", "/v0/access/revoke", json_body({{"id", nullptr}, {"server_fingerprint", run.fingerprint()}}),
       422},
  };
  for (const Body& b : bodies) {
    const Reply reply = run.local("POST", b.path, b.extra);
    EXPECT_EQ(reply.status, b.status) << b.what << ": " << reply.body;
    // These replies must not look like the error envelope used by the handlers, which shows that
    // the request was refused before one ran.
    EXPECT_EQ(reply.body.find(R"({"error")"), std::string::npos) << b.what;
  }

  // None of it minted a key.
  const json keys = json::parse(run.local("GET", "/v0/access/keys", run.fingerprint_header()).body).at("keys");
  // The one key is the one prepared before the server started.
  EXPECT_EQ(keys.size(), 1u);
}

TEST(AccessRoutes, CheckRefusals) {
  AccessServer run;
  ASSERT_TRUE(run.started());
  const std::string secret = access_secret_of(run.key());
  // The loopback listener needs no key.
  const Reply local = run.local("GET", "/v0/access/check");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, R"({"accepted":true})");

  struct Case {
    std::string what;
    std::vector<std::string> extra;
    std::string message;
  };
  // Just the row without a header is told that a key is missing; a header that is present but
  // wrong in any of these ways gets one common answer. The match is strict: exactly one space, a
  // capital B, and the secret alone instead of the full key text. The last row has the right
  // length but belongs to no key.
  const std::vector<Case> cases = {
      {"no Authorization", {}, "missing access key"},
      {"two spaces", {"-H", "Authorization: Bearer  " + secret}, "invalid access key"},
      {"lower-case word", {"-H", "Authorization: bearer " + secret}, "invalid access key"},
      {"the word alone", {"-H", "Authorization: Bearer"}, "invalid access key"},
      {"the complete key text", {"-H", "Authorization: Bearer " + run.key()}, "invalid access key"},
      {"an unknown secret", {"-H", "Authorization: Bearer " + std::string(64, 'a')}, "invalid access key"},
  };
  for (const Case& c : cases) {
    const Reply reply = run.https("GET", "/v0/access/check", c.extra);
    EXPECT_EQ(reply.status, 401) << c.what;
    EXPECT_EQ(reply.body, error_body("Permission", c.message)) << c.what;
  }

  // A live browser session is no key for this probe.
  const std::string origin = "https://" + run.server().https();
  // Signs in with the full key text, which this route takes in its body. curl sends a POST because
  // data is given.
  const Outcome signed_in =
      curl({"-i", "--cacert", run.server().cacert(), "-H", "Origin: " + origin, "-H", "Content-Type: application/json",
            "--data-binary", json({{"access_key", run.key()}}).dump(), run.server().https_url("/v0/browser/session")});
  ASSERT_EQ(status_of(signed_in.out), 200) << signed_in.out;
  const std::size_t at = signed_in.out.find("tarnwick_session=");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the name with its equals sign, 17 characters, and the 64 characters of the value. The
  // cookie attributes that follow must not be sent back.
  const std::string cookie = signed_in.out.substr(at, std::string("tarnwick_session=").size() + 64);
  // Shows first that the session is alive, so the refusal of the probe below cannot come from a
  // bad cookie.
  const Reply session = run.https("GET", "/v0/browser/session", {"-H", "Cookie: " + cookie});
  ASSERT_EQ(session.status, 200) << session.body;
  const Reply probe = run.https("GET", "/v0/access/check", {"-H", "Cookie: " + cookie, "-H", "Origin: " + origin});
  EXPECT_EQ(probe.status, 401);
  // The answer is that a key is missing, not that it is invalid, so the cookie is not even looked
  // at as a credential.
  EXPECT_EQ(probe.body, error_body("Permission", "missing access key"));
}

// Behind a front certificate the fingerprint that counts is the front's:
// the server certificate's own no longer opens the administration.
TEST(AccessRoutes, FrontCertificateFingerprintGates) {
  // Declared before the server, so the certificate file outlives the server that was started with
  // it.
  const TempDir certs;
  EvpPkeyPtr front_key = make_key("P-256");
  const std::string front_pem = self_signed_pem(front_key.get(), "front.example");
  write_text(certs / "front.pem", front_pem);
  X509Ptr front = parse_certificate_pem(front_pem);
  // The fingerprint is the SHA-256 of the encoded public key, not of the whole certificate, so it
  // depends on the key pair alone.
  const std::string front_fingerprint = hex_lower(sha256(public_key_info_der(front.get())));

  AccessServer run({"--front-cert", (certs / "front.pem").string()});
  ASSERT_TRUE(run.started());
  auto own = api::read_certificate_fingerprint(run.server().cacert());
  ASSERT_TRUE(own);
  // If the two were equal, the refusal below would prove nothing.
  ASSERT_NE(*own, front_fingerprint);

  const json status = json::parse(run.local("GET", "/v0/access/status").body);
  EXPECT_EQ(status.at("server_fingerprint"), front_fingerprint);
  // Uses the fingerprint that would open the administration if no front certificate were given.
  const Reply refused = run.local("POST", "/v0/access/invite", json_body(invite_body("x", *own)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, error_body("Permission", "local server does not own the selected pool directory"));
  const Reply invited = run.local("POST", "/v0/access/invite", json_body(invite_body("x", front_fingerprint)));
  ASSERT_EQ(invited.status, 200) << invited.body;
  const std::string key = json::parse(invited.body).at("access_key").get<std::string>();
  EXPECT_NE(key.find(front_fingerprint), std::string::npos);
  // The test connects straight to the server, so curl still checks the server's own certificate,
  // while the key names the front's fingerprint. The server accepts it, since the probe sends the
  // secret alone.
  EXPECT_EQ(run.https_with(key, "GET", "/v0/access/check").body, R"({"accepted":true})");
}

TEST(AccessRoutes, InvitedKeyIsNeverLogged) {
  ::setenv("TARNWICK_LOG", "trace", 1);
  // The server inherits the environment when it is started here, so the variable is set just
  // around this line and does not reach servers of later tests.
  AccessServer run;
  ::unsetenv("TARNWICK_LOG");
  ASSERT_TRUE(run.started());
  const Reply invited = run.local("POST", "/v0/access/invite", json_body(invite_body("quiet", run.fingerprint())));
  ASSERT_EQ(invited.status, 200);
  const std::string key = json::parse(invited.body).at("access_key").get<std::string>();
  // Uses the key once, so that its secret has passed through the server in a request header as
  // well as in the invite reply before the log is searched.
  ASSERT_EQ(run.https_with(key, "GET", "/v0/access/check").status, 200);
  // Stopping the server hands back all it has written, so the search below covers its shutdown
  // too.
  const Outcome stopped = run.server().stop();
  ASSERT_EQ(stopped.code, 0);
  // Tracing was on: the requests were logged, their secrets not.
  EXPECT_NE(stopped.err.find("/v0/access/invite"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.out.find(access_secret_of(key)), std::string::npos);
  EXPECT_EQ(stopped.err.find(access_secret_of(key)), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::testing
