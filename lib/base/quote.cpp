/*
 * Escapes text for logs and JSON and lowers its case, one code point at a time. DecodeUtf8 is the
 * base of it all: each loop advances by the length it returns, and on 0 handles a single byte by
 * its own rule before trying again at the next. ValidUtf8 stops there, AppendQuotedBody writes the
 * byte as hex, AppendJsonString writes a replacement escape, and ToLower copies it. Malformed
 * input therefore never stops the three writers, and valid text after a bad byte is still decoded.
 */
#include "lib/base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <iterator>

#include <fmt/format.h>

namespace vantrel {

// The lead byte fixes the length, the first payload bits and the smallest value that length may
// encode. The caller must keep i below text.size(), as the first byte is read unchecked.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below may rely on its bytes
  // being there.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 would decode to 0, below the 0x80 that two bytes
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Close enough to "graphic" for log output: controls, C1 controls, line and
// paragraph separators and non-characters get escaped.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  // The mask ignores the lowest bit and the plane, so it matches the last two code points of every
  // plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

void AppendQuotedBody(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, n));
        } else if (cp < 0x80) {
          // Two hex digits suffice below 0x80, so escape (0x1B) becomes \x1b, while U+2028 takes
          // the four-digit form below.
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
}

namespace {

// The reverse of DecodeUtf8: picks the shortest form for cp and does not check for surrogates or
// values past U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  // A private UTF-8 locale: the process locale stays "C".
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (cp < 0x80) {
      // ASCII is lowered by hand, so it works without the locale.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      // If the locale could not be made, non-ASCII letters keep their case. The result is encoded
      // afresh because its length can differ: the Kelvin sign U+212A takes three bytes, its lower
      // case "k" one.
      char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
      appendUtf8(out, lower);
    }
    i += n;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      // One escape per bad byte, so two stray bytes in a row give two.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  AppendQuotedBody(out, text);
  out += '"';
  return out;
}

}  // namespace vantrel
