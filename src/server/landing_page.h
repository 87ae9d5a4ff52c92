#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vantrel::server {

// One link of the landing page.
struct LandingPageLinks {
  std::string Address;  // the href, unchanged
  std::string Text;
};

// What the page template is rendered with. Values are inserted as they are,
// without HTML escaping: they come from the operator's configuration.
struct LandingPageConfig {
  std::string CSS;  // empty: the built-in stylesheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// Serves the page rendered at set-up on "/" and 404 on every other path that
// reaches it (it is the catch-all route). Read-only, so safe from any thread.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  void ServeHTTP(const http::Request& request, http::Response& response) const;

 private:
  const std::string landingPage;
};

// The stylesheet used when none is given.
extern const std::string_view kDefaultLandingPageCSS;

// Renders the page once; an error when the template cannot be rendered.
[[nodiscard]] std::expected<std::shared_ptr<LandingPageHandler>, Error> NewLandingPage(
    std::string css, std::string name, std::vector<LandingPageLinks> links, std::string version);

}  // namespace vantrel::server
