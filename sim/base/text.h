// How ptz-sim reads words and numbers, wherever they come from (its flags,
// the control plane's paths, queries and bodies): one way for all of them;
// and how --help lays out its lists.
#ifndef SIM_BASE_TEXT_H_
#define SIM_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ptz_sim {

// `text` in lower case, ASCII letters only; other bytes, NUL included, are
// kept as they are.
std::string Lower(std::string text);

// A whole number written in decimal digits alone: no sign, no space, no
// prefix. False when `text` is anything else, or its value exceeds `max`.
bool ParseDigits(const std::string& text, std::uint64_t max,
                 std::uint64_t* value);

// A name a person gave (a run's, a unit's): 1 to `max` bytes, none of them
// a control character, so that it prints on one line of a report.
bool PrintableName(const std::string& text, std::size_t max);

// One entry of a --help list: `left` (a flag, an endpoint) with `help`
// beside it from `column`, and the help's further lines ('\n') under that;
// the help begins on the next line when `left` reaches the column.
std::string HelpEntry(const std::string& left, const std::string& help,
                      std::size_t column);

// The flags of a command line, read one at a time as GNU long options are:
// "--name=value", or "--name" with its value the next argument.
class FlagReader {
 public:
  explicit FlagReader(const std::vector<std::string>& args) : args_(args) {}

  // Moves to the next argument; false past the last.
  bool Next();
  // The argument's name ("--port" of "--port=1"), and whether it came
  // with "=value".
  const std::string& flag() const { return flag_; }
  bool has_value() const { return has_value_; }
  // The argument as given, and where it is.
  const std::string& arg() const { return args_[at_]; }
  std::size_t at() const { return at_; }
  // Its value: after '=', or the next argument, taken. False, with
  // "NAME needs a value" in *error, when there is none.
  bool TakeValue(std::string* value, std::string* error);

 private:
  const std::vector<std::string>& args_;
  std::size_t at_ = 0;
  bool started_ = false;
  std::string flag_;
  std::string value_;
  bool has_value_ = false;
};

// `text`'s words in lines of at most `width` bytes (a longer word alone),
// broken at spaces, without a newline at the end.
std::string Wrapped(const std::string& text, std::size_t width);

// Whether `flag` is one of `names` ("-q, --quiet").
bool FlagNamed(const char* names, const std::string& flag);

// A flag's entry in --help: its names and value (none: nullptr), its help
// beside them from `column`.
std::string FlagHelpEntry(const char* names, const char* value,
                          const char* help, std::size_t column);

// A table of flags, rows with `names`, `value` and `help` as above: the row
// of `flag` (nullptr for none), and the table's part of --help, in order.
template <typename Row, std::size_t N>
const Row* FindFlagRow(const Row (&rows)[N], const std::string& flag) {
  for (const Row& row : rows) {
    if (FlagNamed(row.names, flag)) return &row;
  }
  return nullptr;
}
template <typename Row, std::size_t N>
std::string FlagRowsHelp(const Row (&rows)[N], std::size_t column) {
  std::string text;
  for (const Row& row : rows) {
    text += FlagHelpEntry(row.names, row.value, row.help, column);
  }
  return text;
}

}  // namespace ptz_sim

#endif  // SIM_BASE_TEXT_H_
