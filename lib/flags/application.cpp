/*
 * Registers command-line options, parses arguments into the storage bound to them and formats the
 * help listing. A clause begun by Flag joins the table only when a value-kind call such as BoolVar
 * or Int64 ends it; the table then points at the caller's variable or at a slot in owned. Parse
 * clears those targets, cuts the arguments into pieces, stores the values found, fills in defaults
 * and rejects leftovers. Registration has to come before Parse, and bound variables must outlive
 * it.
 */
#include "lib/flags/application.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/flags/int64_text.h"

namespace vantrel::flags {
namespace {

// One argument piece after splitting. For options, text is the name (long)
// or the letter (short) without dashes.
struct Piece {
  enum class Type { Long, Short, Plain };
  Type type;
  std::string_view text;
};

// Keeps the last path component: "/usr/bin/tool/" gives "tool", "/" stays "/" and an empty path
// gives ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  // Trailing slashes belong to no component; "/" alone stays "/".
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

// Works without the option table, so it cannot tell a value from a stray argument: both come out
// Plain and Parse decides. "-ab" gives Short a and Short b. The pieces are views into args, which
// must outlive them.
std::vector<Piece> split(std::span<const std::string> args) {
  std::vector<Piece> pieces;
  pieces.reserve(args.size());
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (optionsEnded) {
      pieces.push_back({Piece::Type::Plain, a});
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a.starts_with("--")) {
      a.remove_prefix(2);
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        pieces.push_back({Piece::Type::Long, a.substr(0, eq)});
        // Plain whatever it starts with, so "--n=-5" passes a negative number, while in "--n -5"
        // the second argument becomes a short option.
        pieces.push_back({Piece::Type::Plain, a.substr(eq + 1)});
      } else {
        pieces.push_back({Piece::Type::Long, a});
      }
    } else if (a.starts_with("-")) {
      // Each character is one short option; a byte that is not valid UTF-8
      // counts as a character of its own.
      for (std::size_t i = 1; i < a.size();) {
        char32_t cp = 0;
        // Takes at least one byte, so that i moves on even for a decoded length of 0.
        std::size_t len = std::max<std::size_t>(DecodeUtf8(a, i, cp), 1);
        pieces.push_back({Piece::Type::Short, a.substr(i, len)});
        i += len;
      }
    } else {
      pieces.push_back({Piece::Type::Plain, a});
    }
  }
  return pieces;
}

void appendTyped(std::string& out, const Piece& piece) {
  if (piece.type == Piece::Type::Long) out += "--";
  if (piece.type == Piece::Type::Short) out += "-";
  out += piece.text;
}

std::string typed(const Piece& piece) {
  std::string out;
  appendTyped(out, piece);
  return out;
}

// The pointer type held in option.Value selects the overload. Numbers are stored only after they
// parse, so a bad text leaves the target as it was.
[[nodiscard]] std::expected<void, Error> setValue(const Option& option, std::string_view text) {
  struct Setter {
    std::string_view text;
    std::expected<void, Error> operator()(std::string* v) const {
      v->assign(text);
      return {};
    }
    std::expected<void, Error> operator()(bool*) const {
      // never reached: switches take none
      return std::unexpected(Error{"a switch takes no value"});
    }
    std::expected<void, Error> operator()(std::int64_t* v) const {
      auto n = ParseInt64(text);
      if (!n) return std::unexpected(n.error());
      *v = *n;
      return {};
    }
    std::expected<void, Error> operator()(std::chrono::nanoseconds* v) const {
      auto d = ParseDuration(text);
      if (!d) return std::unexpected(d.error());
      *v = *d;
      return {};
    }
  };
  return std::visit(Setter{text}, option.Value);
}

void clearValue(const Option& option) {
  std::visit([](auto* v) { *v = {}; }, option.Value);
}

// Greedy wrap at blanks; a word longer than the limit gets a line of its own.
std::vector<std::string_view> wrap(std::string_view text, std::int64_t limit) {
  // The lines are views into text, which must outlive them. With "ab cd ef" and limit 5, "ab cd"
  // is exactly 5 wide and stays together; ef would make it 8 and starts a new line.
  std::vector<std::string_view> lines;
  std::size_t lineStart = std::string_view::npos;
  std::size_t lineEnd = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t wordEnd = text.find(' ', i);
    if (wordEnd == std::string_view::npos) wordEnd = text.size();
    if (lineStart == std::string_view::npos) {
      lineStart = i;
    } else if (static_cast<std::int64_t>(wordEnd - lineStart) > limit) {
      lines.push_back(text.substr(lineStart, lineEnd - lineStart));
      lineStart = i;
    }
    lineEnd = wordEnd;
    i = wordEnd;
  }
  if (lineStart != std::string_view::npos) {
    lines.push_back(text.substr(lineStart, lineEnd - lineStart));
  }
  // Blank text still yields one line, so Help ends the row of an option without help text.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// Gives "-c, --count=COUNT" without a default, "--count=5" with default 5, quotes around a string
// default, and no value part for a switch.
std::string leftColumn(const Option& option) {
  std::string left;
  if (option.Short != 0) left = fmt::format("-{}, ", option.Short);
  left += "--";
  left += option.Long;
  if (option.ValueKind() == Kind::Switch) return left;
  left += '=';
  if (!option.Default) {
    for (char c : option.Long) left += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  } else if (option.ValueKind() == Kind::String) {
    left += fmt::format("\"{}\"", *option.Default);
  } else {
    left += *option.Default;
  }
  return left;
}

}  // namespace

FlagClause::FlagClause(Application& app, std::string_view name, std::string_view help)
    : app(app), option{.Long = std::string(name), .Help = std::string(help)} {}

FlagClause& FlagClause::Short(char letter) {
  option.Short = letter;
  return *this;
}

FlagClause& FlagClause::Default(std::string_view text) {
  option.Default = std::string(text);
  return *this;
}

// The option is moved out, so each clause is ended by exactly one value-kind call. Table order is
// registration order, which Parse relies on to recognise help.
void FlagClause::add(Target target) {
  option.Value = target;
  app.options.push_back(std::move(option));
}

void FlagClause::StringVar(std::string& target) { add(&target); }
void FlagClause::BoolVar(bool& target) { add(&target); }
void FlagClause::Int64Var(std::int64_t& target) { add(&target); }
void FlagClause::DurationVar(std::chrono::nanoseconds& target) { add(&target); }

std::string& FlagClause::String() {
  // The caller's reference and the table's pointer name the same slot, so the caller reads the
  // parsed value through it for as long as the Application lives.
  auto& v = std::get<std::string>(app.owned.emplace_back(std::string()));
  StringVar(v);
  return v;
}
bool& FlagClause::Bool() {
  auto& v = std::get<bool>(app.owned.emplace_back(false));
  BoolVar(v);
  return v;
}
std::int64_t& FlagClause::Int64() {
  auto& v = std::get<std::int64_t>(app.owned.emplace_back(std::int64_t{0}));
  Int64Var(v);
  return v;
}
std::chrono::nanoseconds& FlagClause::Duration() {
  auto& v = std::get<std::chrono::nanoseconds>(app.owned.emplace_back(std::chrono::nanoseconds{0}));
  DurationVar(v);
  return v;
}

Application::Application(std::string_view argv0) : name(baseName(argv0)) {
  Flag("help", "Show help.").BoolVar(helpRequested);
}

void Application::SetName(std::string_view argv0) { name = baseName(argv0); }

FlagClause Application::Flag(std::string_view name, std::string_view help) {
  return FlagClause(*this, name, help);
}

// The loop stops at the first Plain piece that no option takes, and the rest is refused: "x
// --help" reports unexpected arguments instead of showing help. Options apply from left to right,
// the last of a repeated one wins, and those set before an error keep their new values.
std::expected<ParseOutcome, Error> Application::Parse(std::span<const std::string> args) {
  // Every parse starts from empty values, so a value never leaks from an
  // earlier parse into this one.
  for (const Option& option : options) clearValue(option);
  // Tells an option given as empty, 0 or false from one left out, which alone gets its default.
  std::vector<bool> given(options.size());

  auto findLong = [&](std::string_view n) -> std::ptrdiff_t {
    for (std::size_t k = 0; k < options.size(); ++k) {
      if (options[k].Long == n) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
  };
  auto findShort = [&](std::string_view letter) -> std::ptrdiff_t {
    if (letter.size() != 1) return -1;
    for (std::size_t k = 0; k < options.size(); ++k) {
      if (options[k].Short != 0 && options[k].Short == letter[0]) return static_cast<std::ptrdiff_t>(k);
    }
    return -1;
  };

  const std::vector<Piece> pieces = split(args);
  std::size_t i = 0;
  while (i < pieces.size() && pieces[i].type != Piece::Type::Plain) {
    const Piece& piece = pieces[i];
    std::ptrdiff_t index = -1;
    bool negated = false;
    if (piece.type == Piece::Type::Long) {
      index = findLong(piece.text);
      // The full name is tried first, so an option registered as "no-x" wins over the negation of
      // "x". Only switches can be negated; for other kinds the name counts as unknown.
      if (index < 0 && piece.text.starts_with("no-")) {
        index = findLong(piece.text.substr(3));
        negated = true;
        if (index >= 0 && options[index].ValueKind() != Kind::Switch) index = -1;
      }
      if (index < 0) {
        return std::unexpected(Error{fmt::format("unknown long flag '{}'", typed(piece))});
      }
    } else {
      index = findShort(piece.text);
      if (index < 0) {
        return std::unexpected(Error{fmt::format("unknown short flag '{}'", typed(piece))});
      }
    }
    const Option& option = options[index];
    given[index] = true;
    // Asking for help returns at once, before defaults are applied or later pieces checked; an
    // error in an earlier piece still comes first.
    if (option.ValueKind() == Kind::Switch) {
      *std::get<bool*>(option.Value) = !negated;
      // help is the first option: the constructor registers it.
      if (index == 0 && !negated) return ParseOutcome{.Help = true};
      ++i;
      continue;
    }
    // The value has to be the very next piece. "-n5" splits into the short options n and 5 and
    // fails here; "-n 5" works.
    if (i + 1 >= pieces.size() || pieces[i + 1].type != Piece::Type::Plain) {
      return std::unexpected(Error{fmt::format("expected argument for flag '{}'", typed(piece))});
    }
    if (auto set = setValue(option, pieces[i + 1].text); !set) return std::unexpected(set.error());
    i += 2;
  }

  // Defaults are parsed here, not at registration, so one that does not parse shows up only when
  // its option is left out, and is reported ahead of leftover arguments.
  for (std::size_t k = 0; k < options.size(); ++k) {
    if (given[k] || !options[k].Default) continue;
    if (auto set = setValue(options[k], *options[k].Default); !set) {
      return std::unexpected(set.error());
    }
  }

  if (i < pieces.size()) {
    std::string rest;
    for (std::size_t k = i; k < pieces.size(); ++k) {
      if (k > i) rest += ' ';
      appendTyped(rest, pieces[k]);
    }
    const bool one = pieces.size() - i == 1;
    return std::unexpected(
        Error{fmt::format("unexpected argument{} '{}'", one ? "" : "s", rest)});
  }
  return ParseOutcome{};
}

std::string Application::Help(std::int64_t width) const {
  std::string out = "usage: ";
  {
    const std::string usage = name + " [<flags>]";
    const auto lines = wrap(usage, width - 7);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) out += "\n       ";
      out += lines[k];
    }
  }
  out += "\n\nFlags:\n";

  // Left columns of 20 characters or more do not widen the column: their
  // help text starts on the next line instead.
  constexpr std::size_t kWideLeft = 20;
  std::vector<std::string> lefts;
  std::size_t columnWidth = 0;
  for (const Option& option : options) {
    lefts.push_back(leftColumn(option));
    if (lefts.back().size() < kWideLeft) columnWidth = std::max(columnWidth, lefts.back().size());
  }
  // Left columns of 6, 17 and 24 characters give a column width of 17 and an indent of 21, with
  // two blanks on either side; width 80 then leaves 59 for help text.
  const std::string indent(columnWidth + 4, ' ');
  // Signed, since a narrow width can make it negative; wrap then puts each word on its own line.
  const auto helpWidth = width - static_cast<std::int64_t>(indent.size());
  for (std::size_t k = 0; k < options.size(); ++k) {
    const std::string& left = lefts[k];
    out += "  ";
    out += left;
    if (left.size() < columnWidth) out.append(columnWidth - left.size(), ' ');
    out += "  ";
    if (left.size() >= kWideLeft) {
      out += '\n';
      out += indent;
    }
    const auto lines = wrap(options[k].Help, helpWidth);
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (l > 0) out += indent;
      out += lines[l];
      out += '\n';
    }
  }
  return out;
}

}  // namespace vantrel::flags
