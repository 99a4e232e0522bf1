// usage.cc: the option set's outward views: usage text, JSON help document and
// the current configuration.
//
// Secrets never leave in clear: sensitive options show "<sensitive>", options
// named "secret-..." show "secret" (as the configuration report sends them),
// and the password of a URL value is replaced by "xxxxx".
#include <cstdio>

#include "config/config.h"
#include "config/mask.h"
#include "core/format.h"

namespace config {
namespace {

constexpr size_t kDefaultColumn = 30;  // help texts start one blank after this

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool isSecretName(std::string_view name) { return name.substr(0, 7) == "secret-"; }

}  // namespace

// A default is as secret as the value: a sensitive option's built-in value
// would otherwise be printed by every "-help".
std::string Config::shownDefault(const Flag& f) const {
  if (!f.def_value.empty()) {
    if (IsSensitive(f.name)) return "<sensitive>";
    if (isSecretName(f.name)) return "secret";
  }
  return MaskURLPasswords(f.def_value);
}

std::string Config::shownCurrent(const Flag& f) const {
  if (IsSensitive(f.name)) return "<sensitive>";
  std::string value = f.value->String();
  if (isSecretName(f.name)) return value.empty() ? value : "secret";
  return MaskURLPasswords(value);
}

std::string Config::UsageText(bool show_hidden) {
  Init();
  std::string out = core::Sprintf("%s is %s\n\n", Name, Synopsis);
  flags_->VisitAll([&](const Flag& f) {
    if (!show_hidden && isHidden(f.name)) return;
    std::string head = core::Sprintf("  -%s=%q", f.name, shownDefault(f));
    size_t width = runeCount(head);
    if (width <= kDefaultColumn) {
      head.append(kDefaultColumn - width, ' ');
    } else {
      head += '\n';
      head.append(kDefaultColumn, ' ');
    }
    out += head;
    out += ' ';
    out += f.usage;
    out += '\n';
  });
  out += "\n  Flag";
  out.append(25, ' ');
  out += "Current value\n";
  out.append(44, '-');
  out += '\n';
  flags_->VisitAll([&](const Flag& f) {
    if (!show_hidden && isHidden(f.name)) return;
    core::AppendF(out, "  -%-27s %q\n", f.name, shownCurrent(f));
  });
  return out;
}

void Config::Usage(bool show_hidden) {
  std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

core::OrderedJson Config::marshal(bool with_scopes) {
  Init();
  core::OrderedJson doc = core::OrderedJson::object();
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  core::OrderedJson options = core::OrderedJson::array();
  flags_->VisitAll([&](const Flag& f) {
    const bool hidden = isHidden(f.name);
    if (!with_scopes && hidden) return;
    core::OrderedJson o = core::OrderedJson::object();
    o["name"] = f.name;
    o["description"] = f.usage;
    o["default"] = shownDefault(f);
    if (with_scopes) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  doc["options"] = std::move(options);
  return doc;
}

void Config::UsageJSON(bool with_scopes, bool indented) {
  core::OrderedJson doc = marshal(with_scopes);
  std::string text = indented ? doc.dump(2, ' ', false, core::OrderedJson::error_handler_t::replace)
                              : core::DumpJson(doc);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Config::MarshalJSON() { return core::DumpJson(marshal(/*with_scopes=*/true)) + "\n"; }

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const Flag& f) {
    CurrentOption o;
    o.Value = MaskURLPasswords(f.value->String());
    o.Source = SourceOf(f.name);
    o.Sensitive = IsSensitive(f.name);
    out.emplace(f.name, std::move(o));
  });
  return out;
}

}  // namespace config
