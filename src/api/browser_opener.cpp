#include "api/browser_opener.hpp"

#include <string>

#include "api/program_run.hpp"
#include "api/access.hpp"
#include "platform/env.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

namespace {

constexpr const char* kUrlOpener = "/usr/bin/xdg-open";
constexpr std::string_view kOpen = "open browser";

Error opener_io(std::string_view message) { return Error(ErrorKind::Io).with_message(message); }

}  // namespace

Status open_browser(std::string_view server_url) {
  auto url = validate_server_url(server_url);
  if (!url) return fail(std::move(url.error()));
  return launch_browser(*url);
}

Status launch_browser(const Url& url) {
  // Without a display the opener would fall back to a text browser on this
  // terminal; there is no browser to open then.
  const auto display = platform::env_var("DISPLAY");
  const auto wayland = platform::env_var("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) {
    return fail(opener_io("could not " + std::string(kOpen) + ": no graphical display is available"));
  }
  auto run = run_program({kUrlOpener, url.serialize()}, kOpen);
  if (!run) return fail(std::move(run.error()));
  if (!succeeded(*run)) return fail(opener_io("could not " + std::string(kOpen) + ": " + trimmed_text(run->err)));
  return {};
}

}  // namespace tarnwick::api
