/*
 * Checks, adds and removes a root certificate in the current user's NSS database by running
 * certutil and reading its text output. The nickname is derived from the certificate's SHA-256, so
 * separate calls find the same entry without keeping any state of their own. A nickname is only a
 * label, so the certificates under it are exported and hashed before one counts as a match.
 * Removal builds on the check: it runs it first, counts the matches again, deletes, and then runs
 * the check once more.
 */
#include "api/nss_trust_store.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include "api/program_run.hpp"
#include "core/digest.hpp"
#include "core/pem.hpp"
#include "core/utf8.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace tarnwick::api {
using core::CauseType;
using core::Error;
using core::ErrorKind;
using core::PemReader;
using core::Result;
using core::Status;
using core::TextCause;
using core::fail;
using core::hex_lower;
using core::sha256;
using core::trim_white_space;

namespace fs = std::filesystem;

namespace {

constexpr const char* kCertutil = "/usr/bin/certutil";
// The fields stand for TLS, e-mail and code signing, in that order. Only the first is filled, so
// the certificate gains no trust for the other two.
constexpr std::string_view kTrust = "P,,";
constexpr std::string_view kNicknamePrefix = "tarnwick-";

// These texts complete "could not ..." in error messages, and run_certutil also compares against
// kInspect to choose the form of its error.
constexpr std::string_view kInspect = "inspect browser trust";
constexpr std::string_view kInstall = "install browser trust";
constexpr std::string_view kRemove = "remove browser trust";

Error nss_io(std::string_view message) { return Error(ErrorKind::Io).with_message(message); }

std::string database_arg(const fs::path& store) { return "sql:" + store.string(); }
// Lower-casing makes either spelling reach one entry: AB12 and ab12 both give tarnwick-ab12.
std::string nickname_of(std::string_view fingerprint) { return std::string(kNicknamePrefix) + lower_ascii(fingerprint); }

std::string exit_text(const platform::ChildExit& exit) {
  // The exit code is reported only when no signal ended the process.
  if (exit.signal) return "certutil was ended by signal " + std::to_string(*exit.signal);
  return "certutil exited with exit code: " + std::to_string(exit.code);
}

// A certutil run that must succeed: on failure, its exit as the message
// (or, for an inspection, its standard error) and its standard error as
// the cause.
Result<std::string> run_certutil(std::vector<std::string> args, std::string_view operation) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The program path goes first, as argv[0]; the caller passes only the arguments after it.
  argv.emplace_back(kCertutil);
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto run = run_program(std::move(argv), operation);
  if (!run) return fail(std::move(run.error()));
  if (succeeded(*run)) return std::move(run->out);
  const std::string err = trimmed_text(run->err);
  if (operation == kInspect) return fail(nss_io("could not " + std::string(operation) + ": " + err));
  // For example, "could not install browser trust: certutil exited with exit code: 255". Standard
  // error is attached as the cause only when it holds some text.
  Error e = nss_io("could not " + std::string(operation) + ": " + exit_text(run->exit));
  if (!err.empty()) e = std::move(e).with_source(std::make_shared<TextCause>(CauseType::Other, err));
  return fail(std::move(e));
}

// The lines are views into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a
// final newline adds no empty line.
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
    // A blank must follow the nickname, or tarnwick-ab would also match an entry named
    // tarnwick-abc. The line "tarnwick-ab   P,," yields "P,,".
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
  // Exports as PEM whatever is stored under the nickname, which may be more than one certificate.
  auto pem = run_certutil({"-L", "-d", database_arg(store), "-n", std::string(nickname), "-a"}, operation);
  if (!pem) return fail(std::move(pem.error()));
  Matches found;
  PemReader reader(*pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return fail(nss_io("could not " + std::string(operation) + ": certutil printed a malformed certificate"));
    // An empty section marks the end of the output, unlike the failed read handled above.
    if (!*section) break;
    if ((*section)->label != "CERTIFICATE") continue;
    ++found.total;
    // The hash is taken over the decoded DER bytes, so PEM line breaks do not affect it.
    if (same_fingerprint(hex_lower(sha256((*section)->der)), fingerprint)) ++found.matching;
  }
  return found;
}

bool store_exists(const fs::path& store) {
  std::error_code ec;
  // cert9.db is the certificate file of the sql: format. The error_code overload makes a failed
  // lookup count as absent instead of throwing.
  return fs::is_regular_file(store / "cert9.db", ec);
}

// Creates the user's database the way a browser does on its first run.
Status create_store(const fs::path& store) {
  // The directory comes first because certutil -N does not create it.
  if (int rc = platform::make_private_dirs(store); rc != 0) {
    return fail(nss_io("could not " + std::string(kInstall)).with_io_source(rc));
  }
  // --empty-password keeps certutil from prompting for a new password.
  auto made = run_certutil({"-N", "-d", database_arg(store), "--empty-password"}, kInstall);
  if (!made) return fail(std::move(made.error()));
  return {};
}

// Returns two hex digits per byte, so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (platform::fill_random(random) != 0) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Without system randomness the clock's eight bytes are repeated; i % 8 keeps the shift below
    // 64.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(now >> (8 * (i % 8)));
  }
  return hex_lower(random);
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; other bytes pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_fingerprint(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

FileRemovalGuard::~FileRemovalGuard() { platform::remove_file(path_); }

Result<fs::path> browser_trust_store_dir() {
  auto home = platform::home_dir();
  // A relative home is refused, since the store would then depend on the working directory.
  if (!home || !home->is_absolute()) return fail(nss_io("cannot find the current user's home directory"));
  return *home / ".pki" / "nssdb";
}

Result<bool> root_certificate_installed(std::string_view fingerprint) {
  auto store = browser_trust_store_dir();
  if (!store) return fail(std::move(store.error()));
  // No database yet: no browser has trusted anything for this user.
  if (!store_exists(*store)) return false;
  // The full listing comes first because asking certutil for an unknown nickname is an error,
  // while here it simply means not installed.
  auto listing = run_certutil({"-L", "-d", database_arg(*store)}, kInspect);
  if (!listing) return fail(std::move(listing.error()));
  const std::string nickname = nickname_of(fingerprint);
  const auto flags = trust_flags_of(*listing, nickname);
  if (flags.empty()) return false;
  auto found = certificates_named(*store, nickname, fingerprint, kInspect);
  if (!found) return fail(std::move(found.error()));
  if (found->matching > 1) return fail(nss_io("more than one Root certificate has this fingerprint"));
  // The nickname exists, but no certificate under it has this fingerprint.
  if (found->matching == 0) return false;
  // Present but not trusted for TLS servers is not trust.
  for (const std::string& f : flags) {
    // Keeps the text before the first comma: "P,," gives "P" and "CT,C,C" gives "CT", while ",,P"
    // gives an empty field and so no TLS trust.
    const std::string_view tls = std::string_view(f).substr(0, f.find(','));
    // Case matters: P is a trusted peer and C a trusted CA, while lower-case p and c mark validity
    // without trust. One qualifying line is enough.
    if (tls.find_first_of("PC") != std::string_view::npos) return true;
  }
  return false;
}

// certutil takes the certificate from a file, so the DER bytes pass through a temporary one.
Status import_root_certificate(std::span<const std::uint8_t> der) {
  auto store = browser_trust_store_dir();
  if (!store) return fail(std::move(store.error()));
  std::error_code ec;
  fs::path temp_dir = fs::temp_directory_path(ec);
  if (ec) temp_dir = "/tmp";
  const fs::path temp = temp_dir / ("tarnwick-cert-" + std::to_string(platform::current_process_id()) + "-" +
                                    random_hex(16) + ".cer");
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symbolic link, and
  // 0600 limits the file to its owner.
  auto file = platform::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail(nss_io("could not create temporary certificate").with_io_source(file.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
  int rc = platform::write_all(file->fd(), bytes);
  if (rc == 0) rc = platform::sync_file(file->fd());
  if (rc != 0) {
    // The guard does not exist yet, so this path has to delete the file itself.
    platform::remove_file(temp);
    return fail(nss_io("could not write temporary certificate").with_io_source(rc));
  }
  file->close();
  // From here on, each return deletes the file, including those after a failed certutil run. It
  // must therefore live until the import has finished.
  FileRemovalGuard remove_temp(temp);

  if (!store_exists(*store)) {
    if (auto made = create_store(*store); !made) return made;
  }
  // Derived from the same bytes that are imported, so a later lookup by fingerprint arrives at
  // this nickname.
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
  // Both counts must be 1. A total of 2 with one match would mean that another certificate shares
  // the nickname, and the deletion could hit that one.
  if (found->total != 1 || found->matching != 1) {
    return fail(nss_io("could not " + std::string(kRemove) + ": certificate selection changed"));
  }
  auto deleted = run_certutil({"-D", "-d", database_arg(*store), "-n", nickname}, kRemove);
  if (!deleted) return fail(std::move(deleted.error()));
  // A successful exit is not taken as proof; the store is read again, and trust that is still
  // present is reported as an error.
  auto still = root_certificate_installed(fingerprint);
  if (!still) return fail(std::move(still.error()));
  if (*still) return fail(nss_io("browser trust remains installed"));
  return {};
}

}  // namespace tarnwick::api
