/*
 * Turns a finished RunOutcome into what the user and a CI system see: an exit status, one summary
 * line and a JUnit document. The functions keep no state and run nothing; they read the outcome,
 * which must already hold its counts, times and verify result. StatusText words the command's end
 * for both the summary and the JUnit, and it puts a stop of the run first, as RunExitStatus does,
 * so that text and status agree. Text from outside goes through Xml before it enters the document,
 * while the summary line takes it as it is.
 */
#include "sim/run/run_report.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ptz_sim {
namespace {

// Three decimals, so milliseconds survive: 0.4119 gives "0.412".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The UTF-8 sequence at `p` (of `left` bytes): its length (1 for a byte
// that begins none), and whether it is a character XML 1.0 can hold (not
// an overlong form, a surrogate, U+FFFE, U+FFFF or past U+10FFFF).
struct Utf8 {
  // How far the caller may advance; never more than `left`, as a sequence cut short counts as 1.
  std::size_t length;
  bool ok;
};
Utf8 XmlCharacter(const unsigned char* p, std::size_t left) {
  if (p[0] < 0x80) return {1, true};
  // The length the lead byte claims. A stray continuation byte (0x80 to 0xbf) gets 2 here, and the
  // next line turns it away, with 0xc0 and 0xc1, which could only begin overlong forms.
  const std::size_t length = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : 2;
  if (p[0] < 0xc2 || p[0] > 0xf4 || left < length) return {1, false};
  // Keeps the lead byte's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. For the bytes c3 a9 that
  // is 0x03, and the loop makes it 0x03 << 6 | 0x29 = 0xe9.
  std::uint32_t code = p[0] & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return {1, false};
    code = (code << 6) | (p[i] & 0x3f);
  }
  // The smallest code that needs each length, indexed by it; a smaller one is an overlong form.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool ok = code >= least[length] && code <= 0x10ffff &&
                  (code < 0xd800 || code > 0xdfff) && code != 0xfffe &&
                  code != 0xffff;
  // A well-formed sequence that XML forbids keeps its full length, so a surrogate's three bytes
  // become one U+FFFD, where malformed bytes become one each.
  return {length, ok};
}

// Text as XML character data or an attribute's value. Characters XML 1.0
// cannot hold at all (most controls) become '?', and bytes that are no
// character of it (a command's own, not UTF-8) U+FFFD.
std::string Xml(const std::string& text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8 character = XmlCharacter(bytes + i, text.size() - i);
      if (character.ok) {
        out.append(text, i, character.length);
      } else {
        out += "\xef\xbf\xbd";
      }
      // The loop's own ++i takes the last byte of the step.
      i += character.length - 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Line breaks and tabs are written as references because a parser turns raw ones in an
      // attribute's value into spaces, and the same text serves for attributes and content.
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

// sigabbrev_np gives the name without its "SIG" (15 is "TERM"), and null for a number it does not
// know.
std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return std::string("SIG") + (name != nullptr ? name : "?");
}

std::string StatusText(const RunOutcome& outcome) {
  // The stop comes first: the runner ends the command after it, so the command's own signal or
  // exit code is then only a consequence. A stop by signal 15 reads "stopped by SIGTERM (exit
  // 143)".
  if (outcome.stopped_by != 0) {
    return "stopped by " + SignalName(outcome.stopped_by) + " (exit " +
           std::to_string(128 + outcome.stopped_by) + ")";
  }
  if (outcome.signal == 0) return "exit " + std::to_string(outcome.exit_code);
  const char* name = sigabbrev_np(outcome.signal);
  return std::string("killed by SIG") + (name != nullptr ? name : "?") +
         " (exit " + std::to_string(128 + outcome.signal) + ")";
}

}  // namespace

std::string RunName(const RunOutcome& outcome) {
  return outcome.name.empty() ? CommandText(outcome.command) : outcome.name;
}

std::string CommandText(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) {
    if (!text.empty()) text += ' ';
    // An empty word falls through to the quoting, so that it shows as '' and does not vanish.
    if (!word.empty() &&
        word.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (const char c : word) {
      if (c == '\'') {
        // A single quote cannot stand inside single quotes: close them, add an escaped one, open
        // them again. The word it's becomes 'it'\''s'.
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

std::string LastLines(const std::string& text, std::size_t count) {
  std::size_t from = text.size();
  // A last line without its newline is a line.
  if (from > 0 && text[from - 1] == '\n') --from;
  // Walks back until `count` newlines are passed, then steps forward over the last one found. With
  // "a\nb\nc\n" and 2, the final newline is skipped, the one after a is the second seen, and
  // "b\nc\n" is returned. A text with fewer lines is returned whole.
  for (std::size_t seen = 0; from > 0 && seen < count;) {
    --from;
    if (text[from] == '\n' && ++seen == count) {
      ++from;
      break;
    }
  }
  return text.substr(from);
}

namespace {

// A failure's text, with the end of what COMMAND wrote to stderr.
std::string WithStderr(const std::string& text, const RunOutcome& outcome) {
  if (outcome.stderr_tail.empty()) return text;
  return text + "\n\nThe last lines of its stderr:\n" + outcome.stderr_tail;
}

}  // namespace

int RunExitStatus(const RunOutcome& outcome) {
  if (outcome.stopped_by != 0) return 128 + outcome.stopped_by;
  if (!outcome.error.empty()) return 125;
  if (outcome.signal != 0) return 128 + outcome.signal;
  // The verify only ever changes an exit of 0; a command that failed by itself keeps its own code,
  // whatever the verify said.
  if (outcome.exit_code == 0 && outcome.verified && !outcome.verify_passed) {
    return 1;
  }
  return outcome.exit_code;
}

std::string SummaryLine(const RunOutcome& outcome) {
  std::string line =
      "ptz-sim run: " + RunName(outcome) + ": " + StatusText(outcome) + "; " +
      std::to_string(outcome.calls) + (outcome.calls == 1 ? " call" : " calls");
  // Where the script never reached the simulator, or reached it only to
  // fail, an exit 0 proves nothing: said.
  if (outcome.calls == 0) {
    line += " (none reached the simulator)";
  } else if (outcome.failed >= outcome.calls) {
    line += outcome.calls == 1 ? ", which failed" : ", every one failed";
  }
  if (outcome.verified) {
    // A verify that did not pass in a stopped run is no verdict on the calls: RunResults::Verify
    // either never asked or lost its answer to the stop.
    line += outcome.verify_passed     ? "; verify passed"
            : outcome.stopped_by != 0 ? "; not verified"
                                      : "; verify failed";
  }
  line += "; " + Seconds(static_cast<double>(outcome.simulated_ms) / 1000) +
          " s simulated in " + Seconds(outcome.wall_seconds) + " s";
  return line;
}

namespace {

// The suite's properties: which unit the run simulated.
std::string Properties(const RunOutcome& outcome) {
  std::string xml = "    <properties>\n      <property name=\"unit\" value=\"" +
                    Xml(outcome.unit_name) + "\"/>\n";
  if (!outcome.unit_file.empty()) {
    xml += "      <property name=\"unit_file\" value=\"" +
           Xml(outcome.unit_file) + "\"/>\n";
  }
  return xml + "    </properties>\n";
}

}  // namespace

std::string JunitXml(const RunOutcome& outcome) {
  // The suite, and the class of its cases: the run's name where given.
  const std::string suite =
      outcome.name.empty() ? std::string("ptz-sim run") : Xml(outcome.name);
  if (!outcome.error.empty()) {
    // The same totals go on both the outer and the inner element, so they are built once.
    const std::string counts =
        " tests=\"1\" failures=\"0\" errors=\"1\" time=\"" +
        Seconds(outcome.wall_seconds) + "\"";
    const std::string why = Xml(outcome.error);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + counts +
           ">\n  <testsuite name=\"" + suite + "\"" + counts +
           " skipped=\"0\">\n    <testcase classname=\"" + suite +
           "\" name=\"" + Xml(RunName(outcome)) +
           "\" time=\"0.000\">\n      <error message=\"" + why + "\">" + why +
           "</error>\n    </testcase>\n  </testsuite>\n</testsuites>\n";
  }
  // A stop fails the command's case even where the command then exited 0.
  const bool command_failed =
      outcome.signal != 0 || outcome.exit_code != 0 || outcome.stopped_by != 0;
  const bool verify_failed = outcome.verified && !outcome.verify_passed;
  // These must match the cases written below. A command that exits 0 with a failed verify gives 2
  // tests and 1 failure; a stopped run with --expect gives 2 and 2, as verify_passed stays false.
  const int tests = outcome.verified ? 2 : 1;
  const int failures = (command_failed ? 1 : 0) + (verify_failed ? 1 : 0);
  const std::string counts = " tests=\"" + std::to_string(tests) +
                             "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"0\" time=\"" +
                             Seconds(outcome.wall_seconds) + "\"";
  const std::string name = Xml(RunName(outcome));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites" + counts + ">\n";
  xml += "  <testsuite name=\"" + suite + "\"" + counts + " skipped=\"0\">\n";
  xml += Properties(outcome);
  xml += "    <testcase classname=\"" + suite + "\" name=\"" + name +
         "\" time=\"" + Seconds(outcome.command_seconds) + "\"";
  if (command_failed) {
    // The attribute holds the status alone; the element's text repeats it with the stderr tail,
    // which is too long for a message.
    const std::string status = Xml(StatusText(outcome));
    xml += ">\n      <failure message=\"" + status + "\">" +
           Xml(WithStderr(StatusText(outcome), outcome)) +
           "</failure>\n    </testcase>\n";
  } else {
    xml += "/>\n";
  }
  if (outcome.verified) {
    xml += "    <testcase classname=\"" + suite + "\" name=\"verify\" time=\"" +
           Seconds(outcome.verify_seconds) + "\"";
    if (verify_failed) {
      // Its first line the message, the whole the text.
      const std::string mismatch = Xml(WithStderr(outcome.mismatch, outcome));
      // Cut before escaping: Xml turns each newline into a reference, so there would be none left
      // to find. Without a newline the whole mismatch is the message.
      const std::string first =
          Xml(outcome.mismatch.substr(0, outcome.mismatch.find('\n')));
      xml += ">\n      <failure message=\"" + first + "\">" + mismatch +
             "</failure>\n    </testcase>\n";
    } else {
      xml += "/>\n";
    }
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace ptz_sim
