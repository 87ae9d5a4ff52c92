#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/utils/validate_uri.h"

namespace vantrel::utils {
namespace {

TEST(ValidateURITest, Texts) {
  struct Case {
    std::string text;
    std::optional<std::string> err;  // nullopt: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:9115/metrics", std::nullopt},
      {"HTTPS://Example.COM/x?y=1", std::nullopt},
      {"http://[::1]:9115/", std::nullopt},
      {"http://user:secret@host/", std::nullopt},
      {"http:opaque", std::nullopt},
      {"http:op%zz", "invalid URI format: parse \"http:op%zz\": invalid URL escape \"%zz\""},
      {"ftp://example.com/", "unsupported scheme: ftp"},
      {"FTP://example.com/", "unsupported scheme: ftp"},
      {"localhost:9115", "unsupported scheme: localhost"},
      {"/metrics", "unsupported scheme: "},
      {"//host/path", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"ftp://user:secret@host/", "unsupported scheme: ftp"},
      {"127.0.0.1:9115", "invalid URI format: parse \"127.0.0.1:9115\": invalid URI for request"},
      {"metrics", "invalid URI format: parse \"metrics\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {":9115", "invalid URI format: parse \":9115\": missing protocol scheme"},
      {"http://h/\x01", "invalid URI format: parse \"http://h/\\x01\": invalid control character in URL"},
      {"http://h/\x7f", "invalid URI format: parse \"http://h/\\x7f\": invalid control character in URL"},
      {std::string("http://h/\0", 10),
       "invalid URI format: parse \"http://h/\\x00\": invalid control character in URL"},
      {"http://h:abc/", "invalid URI format: parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://[::1]x/", "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/?y=%zz", "invalid URI format: parse \"http://h/?y=%zz\": invalid URL escape \"%zz\""},
      {"http://%41/", "invalid URI format: parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://exa mple/", "invalid URI format: parse \"http://exa mple/\": invalid character \" \" in host name"},
      // A request line carries these in its target as they are.
      {"http://h/a b", std::nullopt},
      {"http://h/\xc3\xa9", std::nullopt},
      {"http://h/\xff", std::nullopt},
      {"http://h/{}|^<>\"\\`[]#", std::nullopt},
      {"http://h/x?q=a b&r={\xc3\xa9}", std::nullopt},
      {"/a b?\xc3\xa9", "unsupported scheme: "},
      {"http://h:80:90/", std::nullopt},  // the last colon starts the port
      // A password never shows, wherever the fault is.
      {"http://user:se cret@h/", "invalid URI format: parse \"http://user:xxxxx@h/\": invalid userinfo"},
      {"http://user:se%zzret@h/", "invalid URI format: parse \"http://user:xxxxx@h/\": invalid userinfo"},
      {"http://user:secret@h:x/", "invalid URI format: parse \"http://user:xxxxx@h:x/\": invalid port \":x\" after host"},
      {"http://us%zz@h/", "invalid URI format: parse \"http://us%zz@h/\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto valid = ValidateURI(c.text);
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().Message), c.err);
  }
}

TEST(RedactURITest, Texts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://user:pw@host/", "http://user:xxxxx@host/"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"https://u:p@a@h:1/x", "https://u:xxxxx@h:1/x"},  // the last "@" ends the user part
      {"//u:p@h/", "//u:xxxxx@h/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/a:b@c", "http://host/a:b@c"},  // in the path: no password
      {"127.0.0.1:9115", "127.0.0.1:9115"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactURI(c.text), c.want);
  }
}

}  // namespace
}  // namespace vantrel::utils
