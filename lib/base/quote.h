#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 as \xHH, non-printable code points as
// \uHHHH; printable non-ASCII stays as it is. This is the %q of log texts.
std::string Quote(std::string_view text);

// Appends Quote(text) without its surrounding quotes.
void AppendQuotedBody(std::string& out, std::string_view text);

// True when text is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool ValidUtf8(std::string_view text);

// Decodes one code point at text[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (then cp is unspecified).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp);

// Appends text as a JSON string, quotes included: invalid UTF-8 becomes
// \ufffd, and <, >, & and U+2028/U+2029 are escaped too, so the document is
// safe to embed in HTML and in JavaScript.
void AppendJsonString(std::string& out, std::string_view text);

// Unicode lower case of every code point; invalid bytes stay as they are.
std::string ToLower(std::string_view text);

}  // namespace vantrel
