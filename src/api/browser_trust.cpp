#include "api/browser_trust.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/ip/address_v6.hpp>

#include "api/access.hpp"
#include "api/der.hpp"
#include "api/remote_client.hpp"
#include "api/saved_connections.hpp"
#include "core/digest.hpp"
#include "core/pem.hpp"
#include "core/utf8.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

using der::DerCursor;
using der::Element;

constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kUrlOpener = "/usr/bin/xdg-open";
constexpr std::string_view kTrust = "P,,";
constexpr std::string_view kNicknamePrefix = "tarnwick-";

constexpr std::string_view kInspect = "inspect browser trust";
constexpr std::string_view kInstall = "install browser trust";
constexpr std::string_view kRemove = "remove browser trust";
constexpr std::string_view kOpen = "open browser";

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kExtensions = 0xA3;
constexpr std::uint8_t kDnsName = 0x82;
constexpr std::uint8_t kIpAddress = 0x87;

constexpr std::array<std::uint8_t, 3> kSubjectAltName{0x55, 0x1D, 0x11};
constexpr std::array<std::uint8_t, 3> kBasicConstraints{0x55, 0x1D, 0x13};
constexpr std::array<std::uint8_t, 3> kKeyUsage{0x55, 0x1D, 0x0F};
constexpr std::array<std::uint8_t, 3> kExtKeyUsage{0x55, 0x1D, 0x25};
constexpr std::array<std::uint8_t, 8> kServerAuth{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

Error io(std::string_view message) { return Error(ErrorKind::Io).with_message(message); }

Error not_restricted_leaf() {
  return Error(ErrorKind::Usage)
      .with_message("server certificate is not a restricted TLS leaf")
      .with_hint(
          "Ask the owner for a certificate with critical CA:false, digital-signature use, and server-authentication "
          "use, or restart a server using its generated certificate.");
}

template <std::size_t N>
bool equals(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& expected) {
  return bytes.size() == N && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// The content of `e` when it is exactly one element with `tag`.
std::optional<Element> sole_element(std::span<const std::uint8_t> content, std::uint8_t tag) {
  DerCursor inside(content);
  auto e = inside.next(tag);
  if (!e || !inside.at_end()) return std::nullopt;
  return e;
}

std::string ipv4_text(std::span<const std::uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string ipv6_text(std::span<const std::uint8_t> b) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return boost::asio::ip::address_v6(bytes).to_string();
}

bool add_names(std::span<const std::uint8_t> value, std::vector<std::string>& names) {
  auto list = sole_element(value, kSequence);
  if (!list) return false;
  DerCursor general(list->content);
  while (!general.at_end()) {
    auto name = general.next();
    if (!name) return false;
    const std::string_view text(reinterpret_cast<const char*>(name->content.data()), name->content.size());
    if (name->tag == kDnsName) {
      if (!is_valid_utf8(text)) return false;
      names.emplace_back(text);
    } else if (name->tag == kIpAddress && name->content.size() == 4) {
      names.push_back(ipv4_text(name->content));
    } else if (name->tag == kIpAddress && name->content.size() == 16) {
      names.push_back(ipv6_text(name->content));
    }
  }
  return true;
}

bool basic_constraints_ok(std::optional<Element> critical, std::span<const std::uint8_t> value) {
  if (!critical || critical->content.size() != 1 || critical->content[0] != 0xFF) return false;
  auto constraints = sole_element(value, kSequence);
  if (!constraints) return false;
  if (constraints->content.empty()) return true;
  auto ca = sole_element(constraints->content, kBoolean);
  return ca && ca->content.size() == 1 && ca->content[0] == 0x00;
}

bool key_usage_ok(std::span<const std::uint8_t> value) {
  auto bits = sole_element(value, kBitString);
  if (!bits || bits->content.size() < 2) return false;
  const std::uint8_t first = bits->content[1];
  return (first & 0x80) != 0 && (first & 0x04) == 0;
}

bool ext_key_usage_ok(std::span<const std::uint8_t> value) {
  auto purposes = sole_element(value, kSequence);
  if (!purposes) return false;
  auto only = sole_element(purposes->content, kOid);
  return only && equals(only->content, kServerAuth);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_fingerprint(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// ---- the trust store through certutil ---------------------------------------

std::string database_arg(const fs::path& store) { return "sql:" + store.string(); }
std::string nickname_of(std::string_view fingerprint) { return std::string(kNicknamePrefix) + lower_ascii(fingerprint); }

std::string trimmed_text(std::string_view bytes) { return std::string(trim_white_space(lossy_utf8(bytes))); }

std::string exit_text(const platform::ChildExit& exit) {
  if (exit.signal) return "certutil was ended by signal " + std::to_string(*exit.signal);
  return "certutil exited with exit code: " + std::to_string(exit.code);
}

// A program run to its end; failing to start it is "could not <operation>".
Result<platform::CapturedRun> run_program(std::vector<std::string> argv, std::string_view operation) {
  auto run = platform::run_captured(argv);
  if (!run) return fail(io("could not " + std::string(operation)).with_io_source(run.error()));
  return std::move(*run);
}

bool succeeded(const platform::CapturedRun& run) { return !run.exit.signal && run.exit.code == 0; }

// A certutil run that must succeed: on failure, its exit as the message
// (or, for an inspection, its standard error) and its standard error as
// the cause.
Result<std::string> run_certutil(std::vector<std::string> args, std::string_view operation) {
  args.insert(args.begin(), kCertutil);
  auto run = run_program(std::move(args), operation);
  if (!run) return fail(std::move(run.error()));
  if (succeeded(*run)) return std::move(run->out);
  const std::string err = trimmed_text(run->err);
  if (operation == kInspect) return fail(io("could not " + std::string(operation) + ": " + err));
  Error e = io("could not " + std::string(operation) + ": " + exit_text(run->exit));
  if (!err.empty()) e = std::move(e).with_source(std::make_shared<TextCause>(CauseType::Other, err));
  return fail(std::move(e));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The trust flags of the certificates listed under `nickname` (certutil -L
// prints one line per certificate: its nickname, then its flags).
std::vector<std::string> trust_flags_of(std::string_view listing, std::string_view nickname) {
  std::vector<std::string> flags;
  for (std::string_view line : lines_of(listing)) {
    line = trim_white_space(line);
    if (!line.starts_with(nickname)) continue;
    std::string_view rest = line.substr(nickname.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) continue;
    flags.emplace_back(trim_white_space(rest));
  }
  return flags;
}

// How many of the certificates under `nickname` have this SHA-256, and how
// many there are in all.
struct Matches {
  std::size_t matching = 0;
  std::size_t total = 0;
};
Result<Matches> certificates_named(const fs::path& store, std::string_view nickname, std::string_view fingerprint,
                                   std::string_view operation) {
  auto pem = run_certutil({"-L", "-d", database_arg(store), "-n", std::string(nickname), "-a"}, operation);
  if (!pem) return fail(std::move(pem.error()));
  Matches found;
  PemReader reader(*pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return fail(io("could not " + std::string(operation) + ": certutil printed a malformed certificate"));
    if (!*section) break;
    if ((*section)->label != "CERTIFICATE") continue;
    ++found.total;
    if (same_fingerprint(hex_lower(sha256((*section)->der)), fingerprint)) ++found.matching;
  }
  return found;
}

bool store_exists(const fs::path& store) {
  std::error_code ec;
  return fs::is_regular_file(store / "cert9.db", ec);
}

// Creates the user's database the way a browser does on its first run.
Status create_store(const fs::path& store) {
  if (int rc = platform::make_private_dirs(store); rc != 0) {
    return fail(io("could not " + std::string(kInstall)).with_io_source(rc));
  }
  auto made = run_certutil({"-N", "-d", database_arg(store), "--empty-password"}, kInstall);
  if (!made) return fail(std::move(made.error()));
  return {};
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (platform::fill_random(random) != 0) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(now >> (8 * (i % 8)));
  }
  return hex_lower(random);
}

}  // namespace

FileRemovalGuard::~FileRemovalGuard() { platform::remove_file(path_); }

Result<std::vector<std::string>> check_restricted_leaf(std::span<const std::uint8_t> der) {
  auto outer = der::read_element(der);
  if (!outer || outer->tag != kSequence || outer->whole.size() != der.size() || outer->content.size() < 2) {
    return fail(not_restricted_leaf());
  }
  auto tbs = DerCursor(outer->content).next(kSequence);
  if (!tbs) return fail(not_restricted_leaf());
  DerCursor fields(tbs->content);
  std::optional<Element> extensions;
  while (!extensions) {
    auto field = fields.next();
    if (!field) return fail(not_restricted_leaf());
    if (field->tag == kExtensions) extensions = field;
  }
  if (extensions->content.size() < 2) return fail(not_restricted_leaf());
  auto list = sole_element(extensions->content, kSequence);
  if (!list) return fail(not_restricted_leaf());

  std::vector<std::string> names;
  bool basic = false, usage = false, ext_usage = false;
  DerCursor each(list->content);
  while (!each.at_end()) {
    auto extension = each.next(kSequence);
    if (!extension || extension->content.size() < 2) return fail(not_restricted_leaf());
    DerCursor parts(extension->content);
    auto oid = parts.next(kOid);
    if (!oid) return fail(not_restricted_leaf());
    const bool known = equals(oid->content, kSubjectAltName) || equals(oid->content, kBasicConstraints) ||
                       equals(oid->content, kKeyUsage) || equals(oid->content, kExtKeyUsage);
    if (!known) continue;
    std::optional<Element> critical;
    if (parts.peek_tag() == kBoolean) critical = parts.next();
    auto value = parts.next(kOctetString);
    if (!value || !parts.at_end()) return fail(not_restricted_leaf());
    bool ok;
    if (equals(oid->content, kSubjectAltName)) {
      ok = add_names(value->content, names);
    } else if (equals(oid->content, kBasicConstraints)) {
      ok = !basic && basic_constraints_ok(critical, value->content);
      basic = true;
    } else if (equals(oid->content, kKeyUsage)) {
      ok = !usage && key_usage_ok(value->content);
      usage = true;
    } else {
      ok = !ext_usage && ext_key_usage_ok(value->content);
      ext_usage = true;
    }
    if (!ok) return fail(not_restricted_leaf());
  }
  if (!basic || !usage || !ext_usage || names.empty()) return fail(not_restricted_leaf());
  return names;
}

Result<ServerCertificate> fetch_server_certificate(std::string_view server_url) {
  auto url = validate_server_url(server_url);
  if (!url) return fail(std::move(url.error()));
  auto key = load_saved_connection(url->serialize());
  if (!key) return fail(std::move(key.error()));
  if (!*key) {
    return fail(Error(ErrorKind::Permission)
                    .with_message("no native connection is saved for this server")
                    .with_hint("Run access connect before setting up browser trust."));
  }
  auto der = capture_server_certificate(*url, (*key)->fingerprint);
  if (!der) return fail(std::move(der.error()));
  return ServerCertificate{std::move(*url), std::move(*der)};
}

namespace {

// The status of a fetched certificate, its presence in the store read afresh.
Result<BrowserTrustStatus> status_of(const ServerCertificate& cert) {
  auto names = check_restricted_leaf(cert.der);
  if (!names) return fail(std::move(names.error()));
  BrowserTrustStatus status;
  status.destination = cert.destination.serialize();
  status.certificate_sha256 = hex_lower(sha256(cert.der));
  status.names = std::move(*names);
  auto validity = certificate_validity(cert.der);
  if (!validity) return fail(std::move(validity.error()));
  status.expires_at = validity->not_after;
  auto installed = root_certificate_installed(status.certificate_sha256);
  if (!installed) return fail(std::move(installed.error()));
  status.installed = *installed;
  return status;
}

}  // namespace

Result<BrowserTrustStatus> browser_trust_status(std::string_view server_url) {
  auto cert = fetch_server_certificate(server_url);
  if (!cert) return fail(std::move(cert.error()));
  return status_of(*cert);
}

Result<BrowserTrustStatus> install_browser_trust(std::string_view server_url, std::string_view approved_fingerprint) {
  auto cert = fetch_server_certificate(server_url);
  if (!cert) return fail(std::move(cert.error()));
  auto names = check_restricted_leaf(cert->der);
  if (!names) return fail(std::move(names.error()));
  const std::string sha = hex_lower(sha256(cert->der));
  if (!same_fingerprint(sha, approved_fingerprint)) {
    return fail(io("server certificate changed before browser trust approval")
                    .with_hint("Review the new certificate and approve it separately."));
  }
  if (auto validity = certificate_validity(cert->der); !validity) return fail(std::move(validity.error()));
  auto installed = root_certificate_installed(sha);
  if (!installed) return fail(std::move(installed.error()));
  if (!*installed) {
    if (auto imported = import_root_certificate(cert->der); !imported) return fail(std::move(imported.error()));
  }
  auto status = status_of(*cert);
  if (!status) return fail(std::move(status.error()));
  if (!status->installed) return fail(io("the operating system did not install browser trust"));
  return status;
}

Status remove_browser_trust(std::string_view fingerprint) {
  if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return fail(Error(ErrorKind::Usage).with_message("certificate fingerprint must be 64 hexadecimal characters"));
  }
  return remove_root_certificate(lower_ascii(fingerprint));
}

Status open_browser(std::string_view server_url) {
  auto url = validate_server_url(server_url);
  if (!url) return fail(std::move(url.error()));
  return launch_browser(*url);
}

Result<fs::path> browser_trust_store_dir() {
  auto home = platform::home_dir();
  if (!home || !home->is_absolute()) return fail(io("cannot find the current user's home directory"));
  return *home / ".pki" / "nssdb";
}

Result<bool> root_certificate_installed(std::string_view fingerprint) {
  auto store = browser_trust_store_dir();
  if (!store) return fail(std::move(store.error()));
  // No database yet: no browser has trusted anything for this user.
  if (!store_exists(*store)) return false;
  auto listing = run_certutil({"-L", "-d", database_arg(*store)}, kInspect);
  if (!listing) return fail(std::move(listing.error()));
  const std::string nickname = nickname_of(fingerprint);
  const auto flags = trust_flags_of(*listing, nickname);
  if (flags.empty()) return false;
  auto found = certificates_named(*store, nickname, fingerprint, kInspect);
  if (!found) return fail(std::move(found.error()));
  if (found->matching > 1) return fail(io("more than one Root certificate has this fingerprint"));
  if (found->matching == 0) return false;
  // Present but not trusted for TLS servers is not trust.
  for (const std::string& f : flags) {
    const std::string_view tls = std::string_view(f).substr(0, f.find(','));
    if (tls.find_first_of("PC") != std::string_view::npos) return true;
  }
  return false;
}

Status import_root_certificate(std::span<const std::uint8_t> der) {
  auto store = browser_trust_store_dir();
  if (!store) return fail(std::move(store.error()));
  std::error_code ec;
  fs::path temp_dir = fs::temp_directory_path(ec);
  if (ec) temp_dir = "/tmp";
  const fs::path temp = temp_dir / ("tarnwick-cert-" + std::to_string(platform::current_process_id()) + "-" +
                                    random_hex(16) + ".cer");
  auto file = platform::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail(io("could not create temporary certificate").with_io_source(file.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
  int rc = platform::write_all(file->fd(), bytes);
  if (rc == 0) rc = platform::sync_file(file->fd());
  if (rc != 0) {
    platform::remove_file(temp);
    return fail(io("could not write temporary certificate").with_io_source(rc));
  }
  file->close();
  FileRemovalGuard remove_temp(temp);

  if (!store_exists(*store)) {
    if (auto made = create_store(*store); !made) return made;
  }
  const std::string nickname = nickname_of(hex_lower(sha256(der)));
  auto added = run_certutil(
      {"-A", "-d", database_arg(*store), "-n", nickname, "-t", std::string(kTrust), "-i", temp.string()}, kInstall);
  if (!added) return fail(std::move(added.error()));
  return {};
}

Status remove_root_certificate(std::string_view fingerprint) {
  auto installed = root_certificate_installed(fingerprint);
  if (!installed) return fail(std::move(installed.error()));
  if (!*installed) return {};
  auto store = browser_trust_store_dir();
  if (!store) return fail(std::move(store.error()));
  const std::string nickname = nickname_of(fingerprint);
  // Read again just before the deletion, which goes by nickname: it must
  // still name exactly this one certificate.
  auto found = certificates_named(*store, nickname, fingerprint, kRemove);
  if (!found) return fail(std::move(found.error()));
  if (found->total != 1 || found->matching != 1) {
    return fail(io("could not " + std::string(kRemove) + ": certificate selection changed"));
  }
  auto deleted = run_certutil({"-D", "-d", database_arg(*store), "-n", nickname}, kRemove);
  if (!deleted) return fail(std::move(deleted.error()));
  auto still = root_certificate_installed(fingerprint);
  if (!still) return fail(std::move(still.error()));
  if (*still) return fail(io("browser trust remains installed"));
  return {};
}

Status launch_browser(const Url& url) {
  // Without a display the opener would fall back to a text browser on this
  // terminal; there is no browser to open then.
  const auto display = platform::env_var("DISPLAY");
  const auto wayland = platform::env_var("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) {
    return fail(io("could not " + std::string(kOpen) + ": no graphical display is available"));
  }
  auto run = run_program({kUrlOpener, url.serialize()}, kOpen);
  if (!run) return fail(std::move(run.error()));
  if (!succeeded(*run)) return fail(io("could not " + std::string(kOpen) + ": " + trimmed_text(run->err)));
  return {};
}

}  // namespace tarnwick::api
