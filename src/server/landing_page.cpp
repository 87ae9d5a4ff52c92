/*
 * Renders the landing page once at set-up and serves the stored text afterwards. NewLandingPage
 * fills in the stylesheet when none is given, formats each link into a list item, then puts the
 * items and the other values into the page template. The result goes into a LandingPageHandler,
 * whose ServeHTTP does no formatting and only chooses between the page and a 404. A rendering
 * failure therefore shows at set-up as a returned error, not during a request.
 */
#include "src/server/landing_page.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace vantrel::server {
namespace {

// The page, one element a line, indented with tabs. Rendered with fmt and
// named values; the link items are rendered first and inserted as Links.
constexpr std::string_view kTemplateName = "landingPage";
// The only braces here are the named fields, so none need doubling; a literal brace added to this
// text would have to be written twice. Name fills both the title and the heading. No newline
// follows Links because each item ends with its own, while CSS needs the one after it, as the
// built-in stylesheet ends without a newline.
constexpr std::string_view kLandingPageTemplate =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "\t<meta charset=\"UTF-8\">\n"
    "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
    "\t<title>{Name}</title>\n"
    "\t<style>\n"
    "{CSS}\n"
    "\t</style>\n"
    "</head>\n"
    "<body>\n"
    "\t<h1>{Name}</h1>\n"
    "\t<ul>\n"
    "{Links}"
    "\t</ul>\n"
    "\t<p class=\"version\">Version: {Version}</p>\n"
    "</body>\n"
    "</html>\n";
// One list item, indented to sit inside the page's list. Address "/metrics" with Text "Metrics"
// gives a link reading Metrics that points to /metrics.
constexpr std::string_view kLinkTemplate = "\t\t<li><a href=\"{Address}\">{Text}</a></li>\n";

}  // namespace

// Two passes of the same rules: a static one, then one that adds the
// animations; where both set a property the later one wins.
const std::string_view kDefaultLandingPageCSS = R"css(/* Page layout */
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	text-align: center;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	min-height: 100vh;
	margin: 0;
	padding: 0;
	transition: all 0.3s ease;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
}

/* Headings */
h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	margin: 20px 0;
	text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
	animation: fadeInDown 1s ease-out;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	color: #f0f0f0;
	text-shadow: 1px 1px 5px rgba(0, 0, 0, 0.2);
	animation: fadeInUp 2s ease-in-out infinite alternate;
}

/* Link list */
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
}
li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 25px rgba(0, 0, 0, 0.3);
}

/* Links */
a {
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}

/* Text */
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto 0;
	text-align: center;
}
p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

/* Buttons */
button {
	font-size: 1.4em;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 12px;
	padding: 12px 25px;
	cursor: pointer;
}

/* Entrance animations */
@keyframes fadeInDown {
	from { opacity: 0; transform: translateY(-20px); }
	to { opacity: 1; transform: translateY(0); }
}
@keyframes fadeInUp {
	from { opacity: 0; transform: translateY(20px); }
	to { opacity: 1; transform: translateY(0); }
}

/* Small screens */
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 2.2em; }
	li { width: 90%; font-size: 1.4em; }
}

/* Page layout, animated */
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	text-align: center;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	min-height: 100vh;
	margin: 0;
	padding: 0;
	transition: all 0.3s ease;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	animation: gradientShift 8s ease-in-out infinite alternate;
}

/* Headings, animated */
h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	margin: 20px 0;
	text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
	animation: bounce 3s ease-in-out infinite;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	color: #f0f0f0;
	text-shadow: 1px 1px 5px rgba(0, 0, 0, 0.2);
	animation: fadeInUp 2s ease-in-out infinite alternate;
}

/* Link list, animated */
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	animation: float 5s ease-in-out infinite alternate;
}
li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 25px rgba(0, 0, 0, 0.3);
}

/* Links, animated */
a {
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s ease-in-out infinite;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}

/* Text, animated */
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto 0;
	text-align: center;
}
p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

/* Buttons, animated */
button {
	font-size: 1.4em;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 12px;
	padding: 12px 25px;
	cursor: pointer;
	animation: pulse 4s ease-in-out infinite;
}

/* Animations */
@keyframes gradientShift {
	0% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
	100% { background: linear-gradient(45deg, #00b5e2, #6e7dff); }
}
@keyframes bounce {
	0%, 100% { transform: translateY(0); }
	50% { transform: translateY(-10px); }
}
@keyframes float {
	from { transform: translateY(0); }
	to { transform: translateY(-10px); }
}
@keyframes pulse {
	0%, 100% { transform: scale(1); }
	50% { transform: scale(1.05); }
}
@keyframes fadeInUp {
	0%, 100% { opacity: 0.7; transform: translateY(10px); }
	50% { opacity: 1; transform: translateY(0); }
}

/* Small screens, animated */
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 2.2em; }
	li { width: 90%; font-size: 1.4em; }
})css";

// Takes its arguments by value and moves them into one local config that lasts only for the
// rendering; the handler keeps nothing but the finished page. Field names in the templates must
// match the fmt::arg names below, or formatting throws.
std::expected<std::shared_ptr<LandingPageHandler>, Error> NewLandingPage(
    std::string css, std::string name, std::vector<LandingPageLinks> links, std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  // In the built-in sheet the order of the rules matters. The first pass gives h1 the fadeInDown
  // animation and the second gives it bounce, so bounce runs. A media query adds no specificity,
  // so the second pass's li width of 80% would beat the first small-screen 90%; the small-screen
  // block is repeated at the end to win again.
  if (config.CSS.empty()) config.CSS = std::string(kDefaultLandingPageCSS);

  // The templates are read at run time, so fmt reports a bad one by throwing.
  std::string page;
  // Covers both templates, so a bad field in either one ends as a returned error and no exception
  // of this kind leaves the function.
  try {
    std::string items;
    for (const LandingPageLinks& link : config.Links) {
      // Appends to items, so the links appear in the order given. With no links items stays empty
      // and the page shows an empty list.
      fmt::format_to(std::back_inserter(items), fmt::runtime(kLinkTemplate),
                     fmt::arg("Address", link.Address), fmt::arg("Text", link.Text));
    }
    // The stylesheet and the rendered items go in as arguments, which fmt does not parse again, so
    // the many braces of the CSS come through as they are.
    page = fmt::format(fmt::runtime(kLandingPageTemplate), fmt::arg("CSS", config.CSS),
                       fmt::arg("Name", config.Name), fmt::arg("Links", items),
                       fmt::arg("Version", config.Version));
  } catch (const std::exception& e) {
    // The prefix names the page template even when the link template is the one that failed.
    return std::unexpected(Error{fmt::format("template: {}: {}", kTemplateName, e.what())});
  }
  // The page moves into a const member, so it cannot change once requests are being served.
  return std::make_shared<LandingPageHandler>(std::move(page));
}

// Compares the whole path: "/" gets the page, while "/index.html" gets a 404 unless another route
// takes it.
void LandingPageHandler::ServeHTTP(const http::Request& request, http::Response& response) const {
  // "/" is the catch-all route: everything no other route takes lands here.
  if (request.Path != "/") {
    http::Error(response, "404 page not found", 404);
    // Without this return the page below would replace the 404 answer.
    return;
  }
  response.Status = 200;
  response.Set("Content-Type", "text/html; charset=UTF-8");
  // Copied, not moved, because the same text must serve the next request too.
  response.Body = landingPage;
}

}  // namespace vantrel::server
