/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into the first error
 * found. ParseWebConfig composes the node graph and hands its root to a Parser, which walks the
 * mappings key by key and writes results straight into the config. TLS keys are gathered in a
 * TlsText first, because rules such as "a CA file needs a verifying mode" can be judged only once
 * the whole section is read; finishTls applies them last. The result copies what it needs from the
 * nodes, so the document may be freed afterwards. ConfigWarnings runs on a finished config and
 * relies on the hash checks made during parsing.
 */
#include "lib/webconfig/web_config.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/text.h"
#include "lib/base/unique_fd.h"
#include "lib/yaml/node.h"
#include "lib/yaml/resolve.h"

namespace vantrel::webconfig {
namespace {

using yaml::Node;
using yaml::NodeKind;

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuth{{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions{{
    {"TLS10", TlsVersion::Tls10},
    {"TLS11", TlsVersion::Tls11},
    {"TLS12", TlsVersion::Tls12},
    {"TLS13", TlsVersion::Tls13},
}};

// Maps the names used in the file to the OpenSSL group names that go into TlsSettings::Curves.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// TLS 1.3 suites are fixed, but their names are valid in the format: the
// Prometheus server accepts and ignores them, and so do we.
constexpr std::array<std::string_view, 3> kTls13Suites{
    "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};

// A response header the file may set. When Values is not empty, the configured value must equal
// one of them exactly.
struct AllowedHeader {
  std::string_view Name;
  std::vector<std::string_view> Values;  // empty: any value
};

// A function-local static, because the vectors inside cannot live in a constexpr table that lasts
// to run time. It is built on the first call and shared from then on.
const std::array<AllowedHeader, 5>& allowedHeaders() {
  static const std::array<AllowedHeader, 5> headers{{
      {"Content-Security-Policy", {}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-XSS-Protection", {}},
      {"Strict-Transport-Security", {}},
  }};
  return headers;
}

// A linear search with an exact, case-sensitive match: "TLS12" is found, "tls12" gives nullopt.
// Callers turn nullopt into an error that quotes the name.
template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table,
                        std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// One step is enough: the composer registers only scalars and collections as anchor targets, so an
// alias never points at another alias.
const Node& deref(const Node& n) { return n.Kind == NodeKind::Alias ? *n.Target : n; }

// Walks the document keeping the first error. The structure is fixed and
// shallow, and lists hold scalars only, so aliases cannot multiply the work.
class Parser {
 public:
  explicit Parser(std::filesystem::path baseDir) : baseDir(std::move(baseDir)) {}

  // Walks the top mapping, then ties the TLS keys together, so the order of the sections in the
  // file does not matter. On failure the partly filled config is dropped and only the error is
  // returned.
  std::expected<WebConfig, Error> Run(const Node& root) {
    WebConfig config;
    TlsText tls;
    const Node& top = deref(root);
    // A document that holds just null is a valid, empty configuration: no TLS and no users.
    if (isNull(top)) return config;
    if (top.Kind != NodeKind::Mapping) {
      return std::unexpected(lineError(top, "the web configuration must be a mapping"));
    }
    bool ok = forEach(top, "the web configuration", [&](const std::string& key, const Node& v) {
      if (key == "tls_server_config") return tlsSection(v, tls);
      if (key == "http_server_config") return httpSection(v, config);
      if (key == "basic_auth_users") return users(v, config);
      return std::optional<bool>();
    });
    // err is set whenever a walk returns false, because each false starts in fail(). A new handler
    // must keep to that, or this dereferences an empty optional.
    if (!ok) return std::unexpected(*err);
    if (auto checked = finishTls(tls, config); !checked) return std::unexpected(checked.error());
    return config;
  }

 private:
  // What tls_server_config says, before the rules that tie keys together.
  struct TlsText {
    // Borrowed from the document, for the line number in finishTls's errors; null until tlsSection
    // has run.
    const Node* Section = nullptr;
    std::string CertFile, KeyFile, ClientCaFile;
    std::string ClientAuthName;
    TlsSettings Settings;
  };

  using KeyHandler = std::function<std::optional<bool>(const std::string&, const Node&)>;

  static Error lineError(const Node& n, std::string_view what) {
    return Error{fmt::format("line {}: {}", n.Line, what)};
  }

  // Returns false so that callers can write "return fail(...)" and stop the walk in the same
  // statement. A later error never replaces the first.
  bool fail(const Node& n, std::string_view what) {
    if (!err) err = lineError(n, what);
    return false;
  }

  static bool isNull(const Node& n) {
    if (n.Kind != NodeKind::Scalar) return false;
    // A scalar that does not resolve counts as not null, so text() goes on to pass its characters
    // through unchanged.
    auto s = yaml::Resolve(n.Value, n.Tag, n.Plain);
    return s && s->Kind == yaml::ScalarKind::Null;
  }

  // Calls handle for each key of a mapping; a handler that returns nullopt
  // does not know the key. Null stands for an empty mapping.
  bool forEach(const Node& node, std::string_view where, const KeyHandler& handle) {
    // The handler's answer has three states: nullopt becomes an "unknown key" error here, false
    // means that fail() has already recorded an error, and true moves on to the next key.
    const Node& map = deref(node);
    if (isNull(map)) return true;
    if (map.Kind != NodeKind::Mapping) return fail(map, fmt::format("{} must be a mapping", where));
    std::set<std::string> seen;
    // Children alternate key, value, key, value, in document order. A mapping of two keys has four
    // children, read at i = 0 and i = 2.
    for (std::size_t i = 0; i + 1 < map.Children.size(); i += 2) {
      const Node& keyNode = deref(*map.Children[i]);
      if (keyNode.Kind != NodeKind::Scalar) {
        return fail(keyNode, fmt::format("a key of {} is not a scalar", where));
      }
      const std::string& key = keyNode.Value;
      // Only a plain << is taken for a merge key. A quoted "<<" goes on to the handler like any
      // other key.
      if (keyNode.Plain && key == "<<") {
        return fail(keyNode, "merge keys are not supported in the web configuration");
      }
      // Keys are compared by their text, so 1 and "1" count as the same key. The handlers rely on
      // this check: a setting is never written twice, and user names stay unique.
      if (!seen.insert(key).second) {
        return fail(keyNode, fmt::format("key {} already set in {}", Quote(key), where));
      }
      auto handled = handle(key, *map.Children[i + 1]);
      if (!handled) return fail(keyNode, fmt::format("unknown key {} in {}", Quote(key), where));
      if (!*handled) return false;
    }
    return true;
  }

  // Any scalar as its text; null as "".
  bool text(const Node& node, std::string_view key, std::string& out) {
    const Node& n = deref(node);
    if (n.Kind != NodeKind::Scalar) return fail(n, fmt::format("{} must be a single value", key));
    // Types are not enforced: an unquoted 123 is accepted and kept as the text "123". With null
    // read as "", a cert_file without a value is the same as a missing one.
    out = isNull(n) ? std::string() : n.Value;
    return true;
  }

  bool boolean(const Node& node, std::string_view key, bool& out) {
    const Node& n = deref(node);
    if (n.Kind == NodeKind::Scalar) {
      auto s = yaml::Resolve(n.Value, n.Tag, n.Plain);
      if (s && s->Kind == yaml::ScalarKind::Null) {
        // An explicit null means false, even for settings that default to true: "http2:" with no
        // value turns Http2 off, while leaving the key out keeps it on.
        out = false;
        return true;
      }
      if (s && s->Kind == yaml::ScalarKind::Bool) {
        out = s->Bool;
        return true;
      }
    }
    return fail(n, fmt::format("{} must be true or false", key));
  }

  // A sequence of scalars, each passed to item with its node; null is empty.
  bool list(const Node& node, std::string_view key,
            const std::function<bool(const Node&, const std::string&)>& item) {
    const Node& n = deref(node);
    if (isNull(n)) return true;
    if (n.Kind != NodeKind::Sequence) return fail(n, fmt::format("{} must be a list", key));
    for (const Node* child : n.Children) {
      std::string value;
      // text() refuses nested lists and mappings, which keeps the walk shallow however the
      // document is nested.
      if (!text(*child, fmt::format("an item of {}", key), value)) return false;
      if (!item(deref(*child), value)) return false;
    }
    return true;
  }

  std::optional<bool> tlsSection(const Node& v, TlsText& tls) {
    // Stored before the walk, so that an error about a missing key can still name the section's
    // line.
    tls.Section = &deref(v);
    TlsSettings& s = tls.Settings;
    return forEach(v, "tls_server_config", [&](const std::string& key, const Node& value) {
      if (key == "cert_file") return std::optional(text(value, key, tls.CertFile));
      if (key == "key_file") return std::optional(text(value, key, tls.KeyFile));
      if (key == "client_ca_file") return std::optional(text(value, key, tls.ClientCaFile));
      if (key == "client_auth_type") {
        if (!text(value, key, tls.ClientAuthName)) return std::optional(false);
        // An empty or null mode keeps the default NoClientCert and, as the name stays empty, does
        // not count in finishTls as asking for TLS.
        if (tls.ClientAuthName.empty()) return std::optional(true);
        auto mode = lookup(kClientAuth, tls.ClientAuthName);
        if (!mode) {
          return std::optional(fail(deref(value), fmt::format("unknown client_auth_type {}",
                                                              Quote(tls.ClientAuthName))));
        }
        s.ClientAuthType = *mode;
        return std::optional(true);
      }
      if (key == "min_version") return std::optional(version(value, key, s.MinVersion));
      if (key == "max_version") return std::optional(version(value, key, s.MaxVersion));
      if (key == "prefer_server_cipher_suites") {
        return std::optional(boolean(value, key, s.PreferServerCipherSuites));
      }
      if (key == "cipher_suites") {
        s.CipherSuites.clear();
        return std::optional(list(value, key, [&](const Node& n, const std::string& name) {
          if (auto openssl = OpenSslCipherName(name)) {
            s.CipherSuites.emplace_back(*openssl);
            return true;
          }
          // A TLS 1.3 name is accepted but not added to CipherSuites. Any name that neither lookup
          // knows stops the parse, so a misspelt suite is not silently dropped.
          if (std::ranges::find(kTls13Suites, name) != kTls13Suites.end()) return true;
          return fail(n, fmt::format("unknown cipher suite {}", Quote(name)));
        }));
      }
      if (key == "curve_preferences") {
        s.Curves.clear();
        return std::optional(list(value, key, [&](const Node& n, const std::string& name) {
          auto curve = lookup(kCurves, name);
          if (!curve) return fail(n, fmt::format("unknown curve {}", Quote(name)));
          s.Curves.emplace_back(*curve);
          return true;
        }));
      }
      // Spelled out as an empty optional<bool> because the lambda's return type is deduced, and
      // each return must have the same type.
      return std::optional<bool>();
    });
  }

  bool version(const Node& node, std::string_view key, TlsVersion& out) {
    std::string name;
    if (!text(node, key, name)) return false;
    // Unlike client_auth_type, an empty or null version is an error, since "" is not in the table;
    // to get the default, the key has to be left out.
    auto v = lookup(kVersions, name);
    if (!v) return fail(deref(node), fmt::format("unknown TLS version {} in {}", Quote(name), key));
    out = *v;
    return true;
  }

  std::optional<bool> httpSection(const Node& v, WebConfig& config) {
    return forEach(v, "http_server_config", [&](const std::string& key, const Node& value) {
      if (key == "http2") return std::optional(boolean(value, key, config.Http2));
      if (key == "headers") {
        config.Headers.clear();
        return std::optional(forEach(value, "headers", [&](const std::string& name, const Node& n) {
          return std::optional(header(name, n, config));
        }));
      }
      return std::optional<bool>();
    });
  }

  bool header(const std::string& name, const Node& node, WebConfig& config) {
    const auto& allowed = allowedHeaders();
    // The match is case-sensitive, so "x-frame-options" is refused although HTTP itself ignores
    // the case of header names.
    auto it = std::ranges::find(allowed, std::string_view(name), &AllowedHeader::Name);
    if (it == allowed.end()) {
      return fail(deref(node), fmt::format("HTTP header {} can not be configured", Quote(name)));
    }
    std::string value;
    if (!text(node, name, value)) return false;
    // A CR or LF in the value could end the header early and start another one. The unsigned char
    // matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fail the < 0x20
    // test.
    if (std::ranges::any_of(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return fail(deref(node), fmt::format("the value of header {} holds a control character", name));
    }
    // Runs after the control character test, so a value of spaces is left out without an error,
    // while one holding just a tab (0x09) is refused.
    if (TrimSpace(value).empty()) return true;
    // Compares the value as written, neither trimmed nor folded: "deny" passes for
    // X-Frame-Options, "DENY" does not.
    if (!it->Values.empty() && std::ranges::find(it->Values, value) == it->Values.end()) {
      return fail(deref(node), fmt::format("invalid value {} for header {}: expected one of [{}]",
                                           Quote(value), name, fmt::join(it->Values, " ")));
    }
    config.Headers.emplace_back(name, std::move(value));
    return true;
  }

  std::optional<bool> users(const Node& v, WebConfig& config) {
    config.Users.clear();
    bool ok = forEach(v, "basic_auth_users", [&](const std::string& name, const Node& n) {
      std::string hash;
      if (!text(n, "a password hash", hash)) return std::optional(false);
      // The hash itself is never shown: it is a secret too.
      if (!IsBcryptHash(hash)) {
        return std::optional(
            fail(deref(n), fmt::format("the password hash of user {} is not a bcrypt hash", Quote(name))));
      }
      // Must follow IsBcryptHash, as BcryptCost reads fixed positions without checking them. A
      // cost of 17 is a well-formed hash but is refused here; 15 and 16 pass and get a warning
      // from ConfigWarnings.
      if (int cost = BcryptCost(hash); cost > kMaxBcryptCost) {
        return std::optional(fail(
            deref(n), fmt::format("basic_auth_users: user {} has a bcrypt cost of {}, above {}: password checks "
                                  "share one thread and cannot be interrupted",
                                  Quote(name), cost, kMaxBcryptCost)));
      }
      config.Users.push_back(User{name, std::move(hash)});
      return std::optional(true);
    });
    // Gives the name order that WebConfig::Users promises. It also runs after a failed walk, where
    // the config is dropped anyway.
    std::ranges::sort(config.Users, {}, &User::Name);
    return ok;
  }

  std::filesystem::path resolve(const std::string& path) const {
    // With a baseDir of /etc/app, "tls/a.pem" becomes /etc/app/tls/a.pem, while "/srv/a.pem" stays
    // as it is. This works on the path only and does not look at the disk.
    std::filesystem::path p(path);
    return p.is_absolute() ? p : baseDir / p;
  }

  // The rules that tie the TLS keys together.
  std::expected<void, Error> finishTls(TlsText& tls, WebConfig& config) {
    // Asking for client certificates is asking for TLS as much as naming a
    // certificate is, so it never leaves plain HTTP behind.
    if (tls.CertFile.empty() && tls.KeyFile.empty() && tls.ClientCaFile.empty() &&
        tls.ClientAuthName.empty()) {
      return {};
    }
    // Section is not null here: one of the four texts is non-empty, and only tlsSection fills
    // them.
    const Node& at = *tls.Section;
    auto bad = [&](std::string_view what) { return std::unexpected(lineError(at, what)); };
    if (tls.CertFile.empty()) return bad("tls_server_config: missing cert_file");
    if (tls.KeyFile.empty()) return bad("tls_server_config: missing key_file");
    TlsSettings& s = tls.Settings;
    bool verifies = s.ClientAuthType == ClientAuth::VerifyClientCertIfGiven ||
                    s.ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
    // Also catches a client_ca_file without any client_auth_type, because the mode then still
    // holds its default.
    if (!tls.ClientCaFile.empty() && s.ClientAuthType == ClientAuth::NoClientCert) {
      return bad("tls_server_config: client_ca_file is set but client_auth_type is NoClientCert");
    }
    if (verifies && tls.ClientCaFile.empty()) {
      return bad(fmt::format("tls_server_config: client_auth_type {} needs client_ca_file",
                             tls.ClientAuthName));
    }
    // Compares the enum values, with the defaults filled in. A max_version of TLS11 alone fails,
    // since the default minimum Tls12 (2) is above Tls11 (1); min_version has to be lowered too.
    // Equal versions are allowed.
    if (s.MinVersion > s.MaxVersion) {
      return bad("tls_server_config: min_version is newer than max_version");
    }
    s.CertFile = resolve(tls.CertFile);
    s.KeyFile = resolve(tls.KeyFile);
    if (!tls.ClientCaFile.empty()) s.ClientCaFile = resolve(tls.ClientCaFile);
    // Config.Tls is set only after all the rules have passed, and s must not be used after this
    // move.
    config.Tls = std::move(s);
    return {};
  }

  std::filesystem::path baseDir;
  // Set by fail() alone; finishTls returns its errors directly.
  std::optional<Error> err;
};

bool isBcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

}  // namespace

// Needs a hash that IsBcryptHash accepts, or at least two digits at positions 4 and 5. For
// "$2y$12$..." those are '1' and '2', which gives 1 * 10 + 2 = 12.
int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// The order of the checks matters: the length test comes first so that the fixed indexes exist,
// and the digit test comes before BcryptCost so that its sum is a real number from 0 to 99.
bool IsBcryptHash(std::string_view hash) {
  // "$2y$10$" then 22 characters of salt and 31 of digest.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = BcryptCost(hash);
  if (cost < 4 || cost > 31) return false;
  return std::ranges::all_of(hash.substr(7), isBcryptChar);
}

// The name checks and the cost check are independent, so one user can give two warnings. Warnings
// follow the order of config.Users and never include the hash.
std::vector<std::string> ConfigWarnings(const WebConfig& config) {
  std::vector<std::string> warnings;
  for (const User& user : config.Users) {
    if (user.Name.empty()) {
      warnings.emplace_back("basic_auth_users: a user name is empty; give every user a name");
    } else if (user.Name.find(':') != std::string::npos) {
      warnings.push_back(fmt::format(
          "basic_auth_users: user {} can never log in: Basic authentication ends the user name at its first colon",
          Quote(user.Name)));
    }
    int cost = BcryptCost(user.Hash);  // checked by IsBcryptHash
    if (cost > kMaxQuietBcryptCost) {
      warnings.push_back(fmt::format(
          "basic_auth_users: user {} has a bcrypt cost of {}, above {}: each first check of that user costs "
          "seconds of CPU, and every other uncached check waits for it",
          Quote(user.Name), cost, kMaxQuietBcryptCost));
    }
  }
  return warnings;
}

std::expected<WebConfig, Error> ParseWebConfig(std::string_view text,
                                               const std::filesystem::path& baseDir) {
  auto doc = yaml::ComposeFirst(text);
  if (!doc) return std::unexpected(doc.error());
  // Text without any document, such as an empty file or one with only comments, gives the defaults
  // rather than an error.
  if (!*doc) return WebConfig{};
  // The nodes belong to doc, which lives until this call has returned. Parser keeps pointers into
  // them only while it runs.
  return Parser(baseDir).Run((*doc)->Root());
}

}  // namespace vantrel::webconfig
