/*
 * Checks and converts short strings, walks a command line and lays out help text. The free
 * functions work on their arguments alone, while FlagReader keeps its place between calls. Next()
 * must have returned true before TakeValue(), which may move that place on by one, so that the
 * following Next() skips the value.
 */
#include "sim/base/text.h"

#include <algorithm>
#include <cctype>

namespace ptz_sim {

bool PrintableName(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max &&
         std::none_of(text.begin(), text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

std::string HelpEntry(const std::string& left, const std::string& help,
                      std::size_t column) {
  const std::string indent(column, ' ');
  // A left part that just fills the column already gets its own line: with column 4, "ab" gains
  // two spaces, "abcd" a newline and four.
  std::string text = left.size() < column
                         ? left + std::string(column - left.size(), ' ')
                         : left + "\n" + indent;
  for (const char c : help) {
    text += c;
    if (c == '\n') text += indent;
  }
  return text + "\n";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

bool ParseDigits(const std::string& text, std::uint64_t max,
                 std::uint64_t* value) {
  if (text.empty()) return false;
  // Kept apart from *value, which a failure leaves as it was.
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Leading zeros cost nothing; a value past `max` fails before it can
    // overflow.
    if (number > (max - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool FlagReader::Next() {
  at_ = started_ ? at_ + 1 : 0;
  started_ = true;
  if (at_ >= args_.size()) return false;
  flag_ = args_[at_];
  value_.clear();
  has_value_ = false;
  // The first '=' splits, so "--a=b=c" gives "--a" and "b=c"; without the leading dashes, "a=b"
  // stays whole.
  const std::size_t equals = flag_.find('=');
  if (flag_.rfind("--", 0) == 0 && equals != std::string::npos) {
    value_ = flag_.substr(equals + 1);
    flag_.resize(equals);
    has_value_ = true;
  }
  return true;
}

bool FlagReader::TakeValue(std::string* value, std::string* error) {
  if (!has_value_) {
    if (at_ + 1 >= args_.size()) {
      *error = flag_ + " needs a value";
      return false;
    }
    // has_value_ stays false here, so a second call for the same flag would take a further
    // argument.
    value_ = args_[++at_];
  }
  *value = value_;
  return true;
}

std::string Wrapped(const std::string& text, std::size_t width) {
  std::string lines;
  std::size_t line = 0;  // the length of the last line
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::size_t word = end - at;
    // The 1 is the joining space: at width 5, "ab cd" fits (2 + 1 + 2), and an "ef" after it
    // starts a new line.
    if (line > 0 && line + 1 + word > width) {
      lines += '\n';
      line = 0;
    } else if (line > 0) {
      lines += ' ';
      ++line;
    }
    lines.append(text, at, word);
    line += word;
    at = end + 1;
  }
  return lines;
}

bool FlagNamed(const char* names, const std::string& flag) {
  // Separators at both ends make the match whole: "--qui" is not found in "-q, --quiet".
  const std::string all = std::string(", ") + names + ",";
  return all.find(", " + flag + ",") != std::string::npos;
}

std::string FlagHelpEntry(const char* names, const char* value,
                          const char* help, std::size_t column) {
  std::string left = std::string("  ") + names;
  if (value != nullptr) left += std::string(" ") + value;
  return HelpEntry(left, help, column);
}

}  // namespace ptz_sim
