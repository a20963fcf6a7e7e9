// The remote client against the real server: every operation over the
// loopback listener and over HTTPS with an access key, the pinned check of
// the server's certificate, tails read as they arrive, and proxies ignored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/message.hpp"
#include "api/messages.hpp"
#include "api/remote.hpp"
#include "api/remote_tail.hpp"
#include "api/remote_url.hpp"
#include "core/pool.hpp"
#include "support/serve_fixture.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::GapPolicy;
using core::Lite3View;
using core::PoolTarget;
using core::Result;
using core::TailOptions;
using core::fail;

using api::AccessKey;
using api::LocalClient;
using api::RemoteClient;
using api::RemotePool;
using api::RemotePoolClient;
using api::SavedConnection;
using api::Url;
using api::append_json_now;
using api::check_remote_access;
using api::encode_message_payload;
using api::list_remote_pools;
using api::new_remote_client;
using api::open_remote_pool;
using api::parse_access_key;
using api::parse_remote_base_url;
using api::payload_to_message_wire;
using api::pinned_remote_client;
using api::probe_remote_client;
using api::remote_append;
using api::remote_append_json_at;
using api::remote_append_lite3;
using api::remote_get_message;
using api::remote_get_message_lite3;
using api::remote_handle_info;
using api::remote_open_tail;
using api::remote_open_tail_lite3;
using api::remote_pool_info;
using api::spki_sha256;
using api::validate_message_payload_bytes;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tarnwick::api;

// 1 << 20 is 1,048,576 bytes, ample for the few small messages these tests store.
constexpr std::uint64_t kPoolSize = 1 << 20;

// Creates the pool directly in the server's pool directory, not over HTTP. It throws because a
// gtest ASSERT in a helper would only leave the helper and let the caller carry on without a pool.
void create_pool(const ServeEnv& env, const std::string& name) {
  auto created = LocalClient(env.pools()).create_pool(PoolTarget::name(name), CreateOptions{kPoolSize, {}});
  if (!created) throw std::runtime_error(created.error().display());
}

// Writes behind the server's back and returns the seq the pool assigned, which the tests then use
// as a starting point or as the expected value.
std::uint64_t append_locally(const ServeEnv& env, const std::string& name, const json& data) {
  auto pool = LocalClient(env.pools()).open_pool(PoolTarget::name(name));
  if (!pool) throw std::runtime_error(pool.error().display());
  auto m = append_json_now(*pool, data, {}, Durability::Fast);
  if (!m) throw std::runtime_error(m.error().display());
  return m->seq;
}

// Joins the chain of causes one per line. The top message of a transport failure is only "request
// failed", so the tests look here for the underlying reason.
std::string causes_of(const Error& e) {
  std::string out;
  for (const auto& t : e.cause_texts()) out += t + "\n";
  return out;
}

// One server for the tests that leave it running: its loopback and HTTPS
// listeners, and an access key of its key store.
class RemoteClientServer : public ::testing::Test {
 protected:
  // The key and the pool are put into the environment before the server is started on it. Every
  // test of the suite shares that one server, so none of them may stop it.
  static void SetUpTestSuite() {
    env_ = new ServeEnv();
    key_text_ = new std::string(prepare_server_with_key(*env_));
    create_pool(*env_, "alpha");
    server_ = new Server(*env_);
    if (!server_->ready()) throw std::runtime_error("server did not start");
  }
  // The server goes first because it is still working in the environment's directories; deleting
  // the environment under it would pull them away.
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    delete key_text_;
    delete env_;
  }

  // A fresh value is parsed on each call, so a test may alter its copy of the key or URL without
  // affecting the others.
  static Url local_base() { return *parse_remote_base_url(server_->local_url("/")); }
  static Url https_base() { return *parse_remote_base_url(server_->https_url("/")); }
  static AccessKey key() { return *parse_access_key(*key_text_); }
  // This client carries no key: the loopback listener answers without one, while the HTTPS client
  // below needs both the pin and the secret of the key.
  static std::shared_ptr<const RemoteClient> local_client() { return new_remote_client(local_base()); }
  static std::shared_ptr<const RemoteClient> https_client() { return pinned_remote_client(https_base(), key()); }

  // These are pointers so that nothing is built before the suite runs. Tests add messages to the
  // same pool in whatever order they run, so they compare against a seq they were given and never
  // against a fixed one.
  static ServeEnv* env_;
  static std::string* key_text_;
  static Server* server_;
};

ServeEnv* RemoteClientServer::env_ = nullptr;
std::string* RemoteClientServer::key_text_ = nullptr;
Server* RemoteClientServer::server_ = nullptr;

TEST_F(RemoteClientServer, EveryPoolOperationOverBothListeners) {
  // The second pass runs against the pool the first one has already written to, so nothing here
  // may assume an empty pool.
  for (const auto& client : {local_client(), https_client()}) {
    SCOPED_TRACE(client->base_text());
    auto pools = list_remote_pools(*client);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(pools) << pools.error().display();
    ASSERT_FALSE(pools->empty());

    auto info = remote_pool_info(*client, PoolTarget::name("alpha"));
    ASSERT_TRUE(info) << info.error().display();
    // "alpha" is the only pool in this environment, which is why the first entry of the list must
    // describe the same pool.
    EXPECT_EQ(info->ring_size, pools->front().ring_size);

    // The pool's address is the client's base text with the name appended directly, which relies
    // on the base ending in a slash.
    auto pool = open_remote_pool(client, PoolTarget::remote(client->base_text() + "alpha"));
    ASSERT_TRUE(pool) << pool.error().display();
    EXPECT_EQ(pool->pool_name, "alpha");

    auto stored = remote_append(*pool, json{{"n", 1}, {"s", "a b"}}, {"t1"}, Durability::Flush);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->meta.tags, std::vector<std::string>{"t1"});
    auto fetched = remote_get_message(*pool, stored->seq);
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(*fetched, *stored);

    // Tags and data are encoded together into one payload, so the raw append below takes no
    // separate tag argument.
    auto payload = encode_message_payload(std::vector<std::string>{"t2"}, json{{"n", 2}});
    ASSERT_TRUE(payload);
    for (Durability d : {Durability::Fast, Durability::Flush}) {
      // No time is given, as the remote append refuses an explicit one.
      auto raw = remote_append_lite3(*pool, payload->bytes(), std::nullopt, d);
      ASSERT_TRUE(raw) << raw.error().display();
      EXPECT_EQ(raw->data, (json{{"n", 2}}));
      auto bytes = remote_get_message_lite3(*pool, raw->seq);
      ASSERT_TRUE(bytes) << bytes.error().display();
      // The stored bytes must equal the sent ones exactly; a server that decoded and re-encoded
      // the payload could return the same data in different bytes.
      EXPECT_TRUE(std::ranges::equal(*bytes, payload->bytes()));
    }

    auto handle_info = remote_handle_info(*pool);
    ASSERT_TRUE(handle_info);
    // The two raw appends in the loop follow the first message. If that one got seq 7, they got 8
    // and 9, and the newest is 7 + 2 = 9.
    EXPECT_EQ(handle_info->newest, stored->seq + 2);
  }
}

TEST_F(RemoteClientServer, ExplicitTimesAreRefusedBeforeAnythingIsSent) {
  // The pool handle is put together by hand, so no request is needed to open it. The client is
  // given no access key either, so a request that did go out would not end in the usage error
  // expected below.
  RemotePool pool{https_base(), "alpha", PoolTarget::name("alpha"), probe_remote_client(https_base())};
  auto json_append = remote_append_json_at(pool, json::object(), {}, 5, Durability::Fast);
  // The payload is empty as well, yet the error must be about the time, which shows that the time
  // is looked at first.
  auto lite3_append = remote_append_lite3(pool, {}, 5, Durability::Fast);
  for (const auto* e : {&json_append.error(), &lite3_append.error()}) {
    EXPECT_EQ(e->kind(), ErrorKind::Usage);
    EXPECT_EQ(e->message(), "remote append does not support explicit timestamps");
    // The refusal concerns the call and not a particular pool, so it carries no path.
    EXPECT_FALSE(e->path());
  }
}

TEST_F(RemoteClientServer, ServerErrorsKeepTheirKindWithThePoolNameAndSeq) {
  auto client = https_client();
  // The space in the name has to survive the trip through a URL: the error must show the plain
  // name, not an escaped form.
  auto missing = remote_pool_info(*client, PoolTarget::name("missing pool"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().path(), std::filesystem::path("missing pool"));

  auto opened = open_remote_pool(client, PoolTarget::name("missing pool"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(opened.error().path(), std::filesystem::path("missing pool"));

  // Building the handle directly skips the open request, so the errors below come from the message
  // operations themselves.
  RemotePool alpha{https_base(), "alpha", PoolTarget::name("alpha"), client};
  // The seq lies far beyond anything the suite appends, and the error must hand it back along with
  // the pool name.
  auto message = remote_get_message(alpha, 999'999);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(message.error().path(), std::filesystem::path("alpha"));
  EXPECT_EQ(message.error().seq(), 999'999u);

  auto raw = remote_get_message_lite3(alpha, 999'999);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), ErrorKind::NotFound);

  // Three arbitrary bytes are no message payload. The refusal has to be the server's own answer,
  // so it may be neither an I/O error nor the generic "request failed" that a broken transport
  // gives.
  auto bad = remote_append_lite3(alpha, std::vector<std::uint8_t>{1, 2, 3}, std::nullopt, Durability::Fast);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(bad.error().path() && *bad.error().path() == "alpha" && bad.error().message() == "request failed");
}

TEST_F(RemoteClientServer, AnotherSecretIsRefusedByTheServer) {
  AccessKey wrong = key();
  // The fingerprint stays correct, so the TLS handshake passes and the server itself turns the
  // secret down. That gives a permission error, where a wrong pin gives an I/O error.
  wrong.secret[0] ^= 0xFF;
  auto listed = list_remote_pools(*pinned_remote_client(https_base(), wrong));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Permission);
}

TEST_F(RemoteClientServer, AWrongPinRefusesTheServerBeforeAnyRequest) {
  AccessKey wrong = key();
  // The reverse of the wrong secret: the key is good but its pin differs in the last byte, so the
  // client gives up during the handshake.
  wrong.fingerprint.bytes[31] ^= 1;
  auto client = pinned_remote_client(https_base(), wrong);
  auto check = check_remote_access(*client);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), ErrorKind::Io);
  // The access check names the URL it tried and gives a hint, whereas the ordinary operation below
  // says only "request failed" and leaves the certificate problem to its causes.
  EXPECT_EQ(check.error().message(), "failed to reach or verify " + server_->https_url("/v0/access/check"));
  EXPECT_TRUE(check.error().hint()->starts_with("Check the exact HTTPS hostname and port"));
  auto listed = list_remote_pools(*client);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(listed.error().message(), "request failed");
  EXPECT_NE(causes_of(listed.error()).find("certificate"), std::string::npos) << causes_of(listed.error());
}

TEST_F(RemoteClientServer, SavedConnectionsAreReadForEveryRequestAndPinnedAgentsCached) {
  std::optional<SavedConnection> saved;
  // The lookup captures the variable by reference, so each change to it below is what the next
  // request finds. It is asked by the server's base URL, trailing slash included.
  auto client = new_remote_client(https_base(), [&](std::string_view destination) -> Result<std::optional<SavedConnection>> {
    EXPECT_EQ(destination, server_->https_url("/"));
    return saved;
  });

  // The lookup succeeds but finds nothing, which is a permission error with advice on connecting,
  // not a lookup failure.
  auto refused = list_remote_pools(*client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(refused.error().message(), "no saved connection to " + server_->https_url("/"));
  EXPECT_EQ(refused.error().hint(), "Run `tarnwick access connect " + server_->https_url("/") + "` with a current access key.");

  saved = SavedConnection{key().fingerprint, key().secret};
  ASSERT_TRUE(list_remote_pools(*client));
  // The agent is remembered here to show that a second request with an unchanged pin reuses it
  // instead of setting up a new one.
  auto first = client->cached_agent();
  ASSERT_TRUE(list_remote_pools(*client));
  EXPECT_EQ(client->cached_agent(), first);

  // With another pin the cached agent must not be used again, since its connections were checked
  // against the old pin. The request then fails on the certificate, and the cache holds a
  // different agent.
  saved->pin.bytes[0] ^= 1;
  auto repinned = list_remote_pools(*client);
  ASSERT_FALSE(repinned);
  EXPECT_EQ(repinned.error().message(), "request failed");
  EXPECT_NE(client->cached_agent(), first);
}

TEST_F(RemoteClientServer, LookupFailuresAndSavedPlainConnectionsAreRefused) {
  // An error from the lookup reaches the caller unchanged and is not taken for "nothing saved",
  // which would give misleading advice.
  auto broken = new_remote_client(local_base(), [](std::string_view) -> Result<std::optional<SavedConnection>> {
    return fail(Error(ErrorKind::Corrupt).with_message("saved connection file is invalid"));
  });
  auto failed = list_remote_pools(*broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "saved connection file is invalid");

  // The base URL is plain HTTP here. A saved connection consists of a certificate pin and a
  // secret, and without TLS there is no certificate to hold the pin against, so its mere presence
  // is refused.
  auto plain = new_remote_client(local_base(), [](std::string_view) -> Result<std::optional<SavedConnection>> {
    return std::optional<SavedConnection>(SavedConnection{});
  });
  auto refused = list_remote_pools(*plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(refused.error().message(), "saved native connections must use HTTPS");
}

TEST_F(RemoteClientServer, TailsReadLinesAndFramesToTheEndOfTheReply) {
  // Nothing else writes to the pool between these two appends, so their seqs are first and first +
  // 1.
  const std::uint64_t first = append_locally(*env_, "alpha", json{{"tail", 1}});
  append_locally(*env_, "alpha", json{{"tail", 2}});
  for (const auto& client : {local_client(), https_client()}) {
    SCOPED_TRACE(client->base_text());
    RemotePool pool{client->base_url(), "alpha", PoolTarget::name("alpha"), client};
    TailOptions options;
    // The starting seq is inclusive: the message with this seq is the first one delivered. The
    // maximum of two then ends the reply, and the timeout keeps a faulty tail from waiting without
    // end.
    options.since_seq = first;
    options.max = 2;
    options.timeout = 5s;
    auto tail = remote_open_tail(pool, options);
    ASSERT_TRUE(tail) << tail.error().display();
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 2; ++i) {
      auto m = tail->next();
      // A read has three outcomes: an error, an empty value at the end, or a message. Both levels
      // are tested before the message is used.
      ASSERT_TRUE(m && *m) << (m ? "end" : m.error().display());
      seqs.push_back((*m)->seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{first, first + 1}));
    // Asking again after the end must give the end again, neither an error nor a new request for
    // messages.
    for (int i = 0; i < 2; ++i) {
      auto end = tail->next();
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end);
    }

    auto frames = remote_open_tail_lite3(pool, options);
    ASSERT_TRUE(frames) << frames.error().display();
    auto frame = frames->next();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->seq, first);
    EXPECT_TRUE(validate_message_payload_bytes((*frame)->payload));
    ASSERT_TRUE(frames->next().value());
    // value() throws if the result holds an error, so this passes only for a proper end after the
    // two frames.
    EXPECT_FALSE(frames->next().value());

    // The same options were accepted a moment ago, so the gap policy alone causes this usage
    // error. It is reported when the tail is opened, not at the first read.
    options.gap_policy = GapPolicy::FailClosed;
    auto closed = remote_open_tail_lite3(pool, options);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::Usage);
    EXPECT_FALSE(closed.error().path());
  }
  // The handle is built without opening the pool, because opening would already fail and the tail
  // would never meet the missing pool.
  RemotePool missing{local_base(), "nope", PoolTarget::name("nope"), local_client()};
  // The server refuses at once or with an error line.
  auto none = remote_open_tail(missing, TailOptions{});
  if (none) {
    auto line = none->next();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), ErrorKind::NotFound);
    // An error line is given once; after it the tail is at its end and does not repeat the error.
    EXPECT_FALSE(none->next().value());
  } else {
    EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(none.error().path(), std::filesystem::path("nope"));
  }
}

TEST_F(RemoteClientServer, ThePoolClientOfAServerServesTheDriverOperations) {
  for (const auto& client : {local_client(), https_client()}) {
    SCOPED_TRACE(client->base_text());
    // This client is bound to a server, not to a pool, so every call names its pool by full URL.
    RemotePoolClient pools(client);
    const PoolTarget alpha = PoolTarget::remote(client->base_text() + "alpha");
    auto payload = encode_message_payload(std::vector<std::string>{"x"}, json{{"via", "pool client"}});
    auto stored = pools.append(alpha, payload->bytes(), Durability::Fast);
    ASSERT_TRUE(stored) << stored.error().display();
    auto fetched = pools.fetch(alpha, stored->seq);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, *stored);
    auto frame = pools.fetch_frame(alpha, stored->seq);
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->seq, stored->seq);
    EXPECT_TRUE(std::ranges::equal(frame->payload, payload->bytes()));
    // A frame holds the seq, the time and the raw payload separately. Putting them together must
    // give the same time as the decoded message, so both ways of reading agree.
    auto wire = payload_to_message_wire(frame->seq, frame->time, Lite3View(frame->payload));
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->time, stored->time);

    TailOptions options;
    // The message just stored is the newest, so starting at its seq with a maximum of one gives
    // exactly that message and then ends.
    options.since_seq = stored->seq;
    options.max = 1;
    auto tail = pools.tail(alpha, options);
    ASSERT_TRUE(tail);
    auto m = (*tail)->next_message();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, *stored);
    ASSERT_TRUE(pools.pool_info(alpha));
    ASSERT_TRUE(pools.list_pools());
    // Creating and deleting pools must fail through this client. The deletion especially has to
    // leave the pool alone, since the second pass and the other tests still use it.
    EXPECT_FALSE(pools.create_pool(alpha, CreateOptions{kPoolSize, {}}));
    EXPECT_FALSE(pools.delete_pool(alpha));
  }
}

TEST_F(RemoteClientServer, ProxiesInTheEnvironmentAreIgnored) {
  const std::vector<const char*> names = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // The proxy address is a loopback port where no proxy is expected to run, so a client that
  // honoured any of these variables would fail to connect.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  auto local = list_remote_pools(*local_client());
  auto https = list_remote_pools(*https_client());
  // The variables belong to the whole process, so they are removed before the results are judged
  // and later tests do not inherit them.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_TRUE(local) << local.error().display() << causes_of(local.error());
  EXPECT_TRUE(https) << https.error().display() << causes_of(https.error());
}

TEST(RemoteClientTail, ALineIsHandedOnAsItArrivesAndAStoppedServerEndsTheTail) {
  // This test stops its server, so it starts its own instead of using the shared one.
  ServeEnv env;
  create_pool(env, "live");
  Server server(env);
  ASSERT_TRUE(server.ready());
  auto client = new_remote_client(*parse_remote_base_url(server.local_url("/")));
  RemotePool pool{client->base_url(), "live", PoolTarget::name("live"), client};
  // The tail is opened before the message exists. If the client waited for the whole reply before
  // handing on lines, the first read below would not return while the reply stays open.
  auto tail = remote_open_tail(pool, TailOptions{});
  ASSERT_TRUE(tail) << tail.error().display();
  const std::uint64_t seq = append_locally(env, "live", json{{"live", true}});
  auto m = tail->next();
  ASSERT_TRUE(m && *m) << (m ? "end" : m.error().display());
  EXPECT_EQ((*m)->seq, seq);

  server.stop();
  // The reply ends or fails; either way the tail gives no more messages.
  auto after = tail->next();
  EXPECT_FALSE(after && *after);
  // Whether the stop showed up as an error or as an end, the following read has to be a plain end.
  auto again = tail->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The two dates are offsets from the present, negative ones in the past. The cause is text to look
// for in the error's causes and is read only for refused cases.
struct CertificateCase {
  std::string label;
  std::string dns;
  std::string ip;
  long not_before;
  long not_after;
  bool accepted;
  std::string cause;
};

TEST(RemoteClientCertificate, TheServerMustNameTheHostAndBeInDate) {
  const std::vector<CertificateCase> cases = {
      {"valid for 127.0.0.1", "", "127.0.0.1", -60, 3600, true, ""},
      {"names another host", "server.test", "", -60, 3600, false, "mismatch"},
      {"expired", "", "127.0.0.1", -7200, -3600, false, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServeEnv env;
    auto key = make_key("P-256");
    const std::string pem = server_certificate_pem(key.get(), c.dns, c.ip, c.not_before, c.not_after);
    // Declared before the server, the directory is destroyed after it, so the certificate and key
    // files exist for as long as the server may read them.
    TempDir files;
    write_text(files / "cert.pem", pem);
    write_text(files / "key.pem", pkcs8_pem(key.get()));
    // Port 0 lets the system choose free ports. The certificate is fixed when the server starts,
    // so each case needs a server of its own.
    Server server(env, {"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0", "--tls-cert",
                        (files / "cert.pem").string(), "--tls-key", (files / "key.pem").string()});
    ASSERT_TRUE(server.ready());
    // The pin is taken from the very certificate the server presents, so it matches in all three
    // cases and only the name or the dates can cause a refusal.
    AccessKey access{*spki_sha256(certificate_der(pem)), {}};
    auto client = pinned_remote_client(*parse_remote_base_url(server.https_url("/")), access);
    // The server knows no key of this client: a reply at all means the
    // handshake passed.
    auto listed = list_remote_pools(*client);
    ASSERT_FALSE(listed);
    // A permission error is the server's answer and proves that the handshake went through; an I/O
    // error means the client refused the certificate first.
    if (c.accepted) {
      EXPECT_EQ(listed.error().kind(), ErrorKind::Permission) << listed.error().display();
    } else {
      EXPECT_EQ(listed.error().kind(), ErrorKind::Io);
      EXPECT_EQ(listed.error().message(), "request failed");
      EXPECT_NE(causes_of(listed.error()).find(c.cause), std::string::npos) << causes_of(listed.error());
    }
    server.stop();
  }
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

// The commands whose remote branch uses the client, against the loopback
// listener of a real server.
TEST(RemoteClientCommands, PoolListInfoAndFetchReachTheServer) {
  ServeEnv env;
  create_pool(env, "alpha");
  // The message is stored before the server starts, so the fetch below shows that the server
  // serves what is already in the pool.
  const std::uint64_t seq = append_locally(env, "alpha", json{{"n", 5}});
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string base = server.local_url("/");

  Outcome list = run_tarnwick({"pool", "list", base, "--format", "json"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\"alpha\""), std::string::npos) << list.out;

  Outcome info = run_tarnwick({"pool", "info", base + "alpha", "--format", "json"});
  EXPECT_EQ(info.code, 0) << info.err;

  Outcome fetched = run_tarnwick({"fetch", base + "alpha", std::to_string(seq), "--format", "json"});
  EXPECT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(json::parse(fetched.out)["data"], (json{{"n", 5}}));

  // The pool holds a single message, so this seq does not exist, and the server's "not found" has
  // to become the command's exit code 3.
  Outcome missing = run_tarnwick({"fetch", base + "alpha", "999", "--format", "json"});
  EXPECT_EQ(missing.code, 3) << missing.err;
  server.stop();
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
using core::ErrorKind;
using core::OpensslFree;
using core::X509Ptr;

using api::AccessKey;
using api::check_remote_access;
using api::list_remote_pools;
using api::parse_remote_base_url;
using api::pinned_remote_client;
using api::spki_sha256;

namespace {

// A listening socket on a free loopback port; connections are never taken.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    // The address is zeroed, so the port is 0 and bind picks a free one; getsockname then reads
    // back which one it was.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run left to right and stop at the first failure. After listen the kernel completes
    // connections by itself and queues them, so a client can connect although accept is never
    // called.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Whether a connection is waiting to be accepted.
  bool has_caller() const {
    // A listening socket polls as readable when a connection is queued. The timeout of 0 makes
    // this a snapshot: it does not wait for a caller still on its way.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// A TLS server that answers every request with a redirect to `location`.
class RedirectingTlsServer {
 public:
  RedirectingTlsServer(const std::string& cert_pem, EVP_PKEY* key, std::string location)
      : ctx_(SSL_CTX_new(TLS_server_method())), location_(std::move(location)) {
    // The context takes its own references to the certificate and the key, so this local pointer
    // may free its certificate when the constructor returns.
    X509Ptr cert = parse_certificate_pem(cert_pem);
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_.get(), key) != 1) {
      throw std::runtime_error("no TLS context");
    }
    // The thread uses the other members through this, so it starts only once the context is
    // complete and the listener exists.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept return an error, which ends the
  // loop. The descriptor is closed only after the join, when the listener member is destroyed, so
  // the thread never uses a closed one.
  ~RedirectingTlsServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error ends the thread, including the one the destructor provokes.
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate fails here; its connection is cleaned up and the
      // loop takes the next one.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // A request head may arrive in several pieces, so the search covers everything gathered so
        // far and not just the latest piece.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        // The empty body and the closed connection make the reply complete in itself, so the
        // client's next request comes as a new connection to the loop.
        const std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      // SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed
      // separately afterwards.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::unique_ptr<SSL_CTX, OpensslFree<&SSL_CTX_free>> ctx_;
  std::string location_;
  Listener listener_;
  std::thread thread_;
};

// A pinned server's redirect is its reply: the client never goes to the
// place it names. An operation reads it as any reply below 400 (its empty
// body is no JSON); the access check names the redirect.
TEST(RemoteClientRedirect, APinnedServersRedirectIsNotFollowed) {
  auto key = make_key("P-256");
  const std::string pem = server_certificate_pem(key.get(), "", "127.0.0.1", -60, 3600);
  // The redirect points at this listener. It never answers, but a client that followed the
  // redirect would leave a connection in its queue.
  Listener elsewhere;
  const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.port) + "/v0/pools";
  RedirectingTlsServer server(pem, key.get(), target);
  AccessKey access{*spki_sha256(certificate_der(pem)), {}};
  auto client = pinned_remote_client(*parse_remote_base_url("https://127.0.0.1:" + std::to_string(server.port()) + "/"),
                                     access);
  auto listed = list_remote_pools(*client);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(listed.error().message(), "invalid response json") << listed.error().display();
  auto checked = check_remote_access(*client);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Io);
  EXPECT_EQ(checked.error().message(),
            "server redirected the access check at https://127.0.0.1:" + std::to_string(server.port()) + "/v0/access/check");
  // This comes after both requests have finished, because the look at the queue does not wait and
  // would miss a connection made later.
  EXPECT_FALSE(elsewhere.has_caller());
}

}  // namespace
}  // namespace tarnwick::testing
