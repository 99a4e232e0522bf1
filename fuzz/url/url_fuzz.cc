// url_fuzz.cc: arbitrary bytes as a URL (proxy settings, service addresses)
// and as a connection string shown by the server, alone and after a known
// password. Nothing may crash, and the password may never survive into a
// parse error, a redacted URL or a masked text unless the bytes themselves
// carry it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/ri-rizar-oreruru/showvars/values.h"
#include "config/mask.h"
#include "xnet/base/url.h"

namespace {

constexpr std::string_view kSecret = "S3cr3tZq";

void mustHide(std::string_view shown, std::string_view input) {
  if (shown.find(kSecret) != std::string_view::npos && input.find(kSecret) == std::string_view::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The bytes alone: no crash, and the texts made from them.
  if (auto u = xnet::base::ParseURL(in); u) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->String();
    (void)u->Redacted();
  }
  (void)xnet::base::RedactURLText(in);
  (void)config::MaskURLPasswords(in);
  (void)agents::ri_rizar_oreruru::showvars::MaskConninfoPassword(in);

  // The bytes after a password.
  for (std::string_view scheme : {"http://", "socks5://", "postgresql://", "//"}) {
    std::string text = std::string(scheme) + "user:" + std::string(kSecret) + "@" + std::string(in);
    if (auto u = xnet::base::ParseURL(text); u) {
      mustHide(u->Redacted(), in);
    } else {
      mustHide(u.error().text(), in);
    }
    mustHide(xnet::base::RedactURLText(text), in);
    if (scheme == "//") continue;  // no scheme: not a URL to the masks
    mustHide(config::MaskURLPasswords(text), in);
    if (scheme == "postgresql://") {
      mustHide(agents::ri_rizar_oreruru::showvars::MaskConninfoPassword(text), in);
    }
  }
  for (std::string_view key : {"password=", "password = '", " password ="}) {
    std::string text = std::string(key) + std::string(kSecret) + std::string(in);
    mustHide(agents::ri_rizar_oreruru::showvars::MaskConninfoPassword(text), in);
  }
  return 0;
}
