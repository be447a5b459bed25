/*
 * Renders a set of flags as usage text for a terminal and as a troff manual page. Both leave out
 * hidden flags and show values through Placeholder. Usage first builds all flag columns to find
 * their common width, then pads each one and wraps the help text beside or below it. ManPage
 * leaves layout to troff and has to escape the text it inserts instead.
 */
#include "lib/flags/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace corvane::flags {
namespace {

// Flag columns at least this wide get their help text on the next line.
constexpr std::size_t kLongColumn = 30;
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kGap = "  ";

// Characters as a terminal shows them: every UTF-8 sequence counts once.
std::size_t DisplayWidth(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are skipped, so a two-byte "é" counts
  // as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Four spaces stand in for a missing "-c, ", so the long names line up.
std::string FlagColumn(const FlagClause& flag) {
  std::string column = flag.short_letter() != '\0' ? fmt::format("-{}, --{}", flag.short_letter(), flag.name())
                                                   : fmt::format("    --{}", flag.name());
  if (flag.takes_value()) column += "=" + Placeholder(flag);
  return column;
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  return upper;
}

// Escapes text for troff: backslashes, dashes (so options print as minus signs, not hyphens) and
// lines that would otherwise start a request.
std::string Troff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // "\&" prints nothing but keeps the dot or quote from being the first character of the line,
    // where troff would read a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A troff macro argument in double quotes, in which a double quote is written \(dq.
std::string TroffArgument(std::string_view text) {
  // Troff has to run first; afterwards it would escape the backslash of \(dq as well. Newlines
  // become spaces because a macro's arguments end with the line.
  std::string escaped = Troff(text);
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The pointers refer into `flags` and are valid only as long as its elements are.
std::vector<const FlagClause*> VisibleFlags(const std::deque<FlagClause>& flags) {
  std::vector<const FlagClause*> visible;
  for (const auto& flag : flags) {
    if (!flag.hidden()) visible.push_back(&flag);
  }
  return visible;
}

}  // namespace

std::string Placeholder(const FlagClause& flag) {
  if (!flag.takes_value()) return {};
  if (!flag.default_text()) return UpperCase(flag.name());
  // A text default is quoted and other defaults appear as declared, such as 5s. Without a default,
  // a flag named "output" shows OUTPUT.
  return flag.kind() == Kind::kText ? Quote(*flag.default_text()) : *flag.default_text();
}

std::vector<std::string> WrapWords(std::string_view text, int width) {
  std::vector<std::string> lines(1);
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  while (true) {
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find_first_of(kBlanks));
    text.remove_prefix(word.size());
    std::string& line = lines.back();
    // The 1 is the joining space: at width 10, "alpha" and "beta" share a line (5 + 1 + 4), but
    // "alpha" and "gamma" do not. The comparison is signed, so a negative width puts each word on
    // its own line.
    if (line.empty()) {
      line = word;
    } else if (static_cast<long>(DisplayWidth(line) + 1 + DisplayWidth(word)) <= width) {
      line += ' ';
      line += word;
    } else {
      lines.emplace_back(word);
    }
  }
  return lines;
}

std::string Usage(std::string_view program, const std::deque<FlagClause>& flags, int width) {
  const auto visible = VisibleFlags(flags);
  std::vector<std::string> columns;
  std::size_t column_width = 0;
  for (const auto* flag : visible) {
    columns.push_back(FlagColumn(*flag));
    const std::size_t shown = DisplayWidth(columns.back());
    // Long columns don't count towards the common width, so a single long flag does not push every
    // help text to the right.
    if (shown < kLongColumn) column_width = std::max(column_width, shown);
  }
  // With columns 10 and 35 wide, the common width is 10 and help starts after 2 + 10 + 2 = 14
  // characters. An output width of 80 then leaves 66 for the help text.
  const std::string help_indent(kIndent.size() + column_width + kGap.size(), ' ');
  // A width below zero wraps the same as zero, and cannot overflow the subtraction.
  const int help_width = std::max(width, 0) - static_cast<int>(help_indent.size());

  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", program);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const std::string& column = columns[i];
    const std::size_t shown = DisplayWidth(column);
    out += kIndent;
    out += column;
    // Both widths are unsigned, so subtracting a longer column would wrap to a huge count.
    out.append(column_width > shown ? column_width - shown : 0, ' ');
    out += kGap;
    if (shown >= kLongColumn) out += "\n" + help_indent;
    const auto lines = WrapWords(visible[i]->help(), help_width);
    // WrapWords returns at least one line, so front() exists and a flag without help still ends
    // its line.
    out += lines.front() + "\n";
    for (std::size_t j = 1; j < lines.size(); ++j) out += help_indent + lines[j] + "\n";
  }
  return out + "\n";
}

std::string ManPage(std::string_view program, const std::deque<FlagClause>& flags) {
  std::string out =
      fmt::format(".TH {} 1\n.SH NAME\n{}\n.SH SYNOPSIS\n\\fB{}\\fR [<flags>]\n.SH DESCRIPTION\n.SH OPTIONS\n",
                  TroffArgument(program), Troff(program), Troff(program));
  for (const auto* flag : VisibleFlags(flags)) {
    // .TP takes the next line as the entry's tag, so the whole flag form goes on one line and the
    // help follows on the next.
    out += ".TP\n";
    if (flag->short_letter() != '\0') out += fmt::format("\\fB{}\\fR, ", Troff(std::string{'-', flag->short_letter()}));
    // These dashes are part of the format string and do not pass through Troff, so they are
    // escaped by hand.
    out += fmt::format("\\fB\\-\\-{}\\fR", Troff(flag->name()));
    if (flag->takes_value()) out += fmt::format("=\\fI{}\\fR", Troff(Placeholder(*flag)));
    out += "\n";
    // An empty help text is skipped because troff would print the blank line as vertical space.
    if (!flag->help().empty()) out += Troff(flag->help()) + "\n";
  }
  return out;
}

}  // namespace corvane::flags
