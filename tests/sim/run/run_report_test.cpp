// What a run reports, in-process: its exit status, the summary line and
// the JUnit XML, for every way a run ends.
#include "sim/run/run_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A RunOutcome, filled by hand instead of by a real run, is given to three functions:
// RunExitStatus for the status, SummaryLine for the one-line text and JunitXml for the report.
// They must agree on how the run ended, so each row checks all three against the same outcome.
// Later tests take the pieces these rest on: cutting the stderr tail, keeping the XML well-formed
// and quoting the command.
TEST(RunReport, StatusSummaryAndJunitSayHowTheRunEnded) {
  struct Case {
    const char* name;
    ptz_sim::RunOutcome outcome;
    int status;
    const char* summary;
    const char* junit_has;
  };
  // The base most outcomes are copied from, each changing a few fields, so an edit here reaches
  // nearly every row. Its 300000 simulated milliseconds show as 300.000 s.
  ptz_sim::RunOutcome passed;
  passed.command = {"bash", "tour.sh"};
  passed.calls = 28;
  passed.verified = true;
  passed.verify_passed = true;
  passed.simulated_ms = 300000;
  // The command still exits 0, so the status of 1 comes from the verify alone. The quotes, angle
  // brackets and ampersand must come out escaped in the XML attribute.
  ptz_sim::RunOutcome mismatch = passed;
  mismatch.verify_passed = false;
  mismatch.mismatch = "argument \"posi\" <&> expected \"nega\"";
  // Copied from mismatch, so both the command and the verify fail: the command's 3 wins over the
  // verify's 1, and JUnit counts two failures.
  ptz_sim::RunOutcome failed = mismatch;
  failed.exit_code = 3;
  // A signal's status is 128 plus its number, as a shell gives it: 128 + 9 = 137.
  ptz_sim::RunOutcome killed = passed;
  killed.signal = 9;
  // The stop outranks the command's own end: 128 + 15 = 143, not the 137 that signal 9 would give.
  // It also outranks the verified flag inherited from passed, since the summary must read "not
  // verified".
  ptz_sim::RunOutcome stopped = mismatch;
  stopped.stopped_by = 15;
  stopped.signal = 9;  // the command, ended by the stop
  stopped.mismatch = "not verified: the run was stopped first";
  // The name takes the place of the command text in the summary, where it stays as written, and in
  // the XML, where it is escaped.
  ptz_sim::RunOutcome named = mismatch;
  named.name = "tour: lamp <fails>";
  ptz_sim::RunOutcome said = failed;
  said.stderr_tail = "tour.sh: line 9: ptzctl: not found\n";
  ptz_sim::RunOutcome none = passed;
  none.calls = 0;
  // All 28 of 28 calls failed, which the summary mentions; some_failed, with 27 of 28, is the
  // nearest count that must go unmentioned. Neither changes the exit status.
  ptz_sim::RunOutcome all_failed = passed;
  all_failed.failed = 28;
  ptz_sim::RunOutcome one_failed = passed;
  one_failed.calls = 1;
  one_failed.failed = 1;
  ptz_sim::RunOutcome some_failed = passed;
  some_failed.failed = 27;
  ptz_sim::RunOutcome profiled = passed;
  profiled.unit_name = "dome <30x>";
  profiled.unit_file = "units/dome.json";
  // Starts from a fresh outcome, not from passed. The error alone makes the status 125, though the
  // summary still reads exit 0, and the suite holds a single case in error.
  ptz_sim::RunOutcome not_made;
  not_made.command = {"bash", "tour.sh"};
  not_made.error = "--expect: bad.json is not a JSON object";
  const Case cases[] = {
      {"passed", passed, 0,
       "ptz-sim run: bash tour.sh: exit 0; 28 calls; verify passed; "
       "300.000 s simulated in 0.000 s",
       "tests=\"2\" failures=\"0\""},
      {"the verify failed", mismatch, 1, "verify failed",
       "<failure message=\"argument &quot;posi&quot; &lt;&amp;&gt; expected "
       "&quot;nega&quot;\">"},
      {"both failed: the command's status", failed, 3, "exit 3;",
       "failures=\"2\""},
      {"a signal", killed, 137, "killed by SIGKILL (exit 137)",
       "<failure message=\"killed by SIGKILL (exit 137)\">"},
      {"stopped by a CI job's timeout: the stop, not the command's end",
       stopped, 143,
       "bash tour.sh: stopped by SIGTERM (exit 143); 28 calls; not verified",
       "<failure message=\"stopped by SIGTERM (exit 143)\">"},
      {"named: the suite, the cases' class, the summary", named, 1,
       "ptz-sim run: tour: lamp <fails>: exit 0; 28 calls; verify failed",
       "<testsuite name=\"tour: lamp &lt;fails&gt;\" tests=\"2\" "
       "failures=\"1\" "
       "errors=\"0\" time=\"0.000\" skipped=\"0\">\n    <properties>\n"
       "      <property name=\"unit\" value=\"default\"/>\n    </properties>\n"
       "    <testcase "
       "classname=\"tour: lamp &lt;fails&gt;\" name=\"tour: lamp "
       "&lt;fails&gt;\" "
       "time=\"0.000\"/>\n    <testcase classname=\"tour: lamp &lt;fails&gt;\" "
       "name=\"verify\""},
      {"a failed case's text ends with the command's stderr", said, 3,
       "exit 3;",
       "<failure message=\"exit 3\">exit 3&#10;&#10;The last lines of its "
       "stderr:&#10;tour.sh: line 9: ptzctl: not found&#10;</failure>"},
      {"and the verify's too", said, 3, "verify failed",
       "expected &quot;nega&quot;&#10;&#10;The last lines of its stderr:"
       "&#10;tour.sh: line 9: ptzctl: not found&#10;</failure>"},
      {"no call came", none, 0, "exit 0; 0 calls (none reached the simulator);",
       "failures=\"0\""},
      {"every call failed", all_failed, 0,
       "exit 0; 28 calls, every one failed; verify passed", "failures=\"0\""},
      {"the one call failed", one_failed, 0, "exit 0; 1 call, which failed;",
       "failures=\"0\""},
      {"some failed: nothing said", some_failed, 0, "exit 0; 28 calls; verify",
       "failures=\"0\""},
      {"the unit's profile among the suite's properties", profiled, 0,
       "exit 0; 28 calls; verify passed",
       "<properties>\n      <property name=\"unit\" value=\"dome "
       "&lt;30x&gt;\"/>\n"
       "      <property name=\"unit_file\" value=\"units/dome.json\"/>\n"
       "    </properties>\n    <testcase "},
      {"not made: one case in error, saying why", not_made, 125,
       "bash tour.sh: exit 0",
       "errors=\"1\" time=\"0.000\" skipped=\"0\">\n    <testcase "
       "classname=\"ptz-sim run\" name=\"bash tour.sh\" time=\"0.000\">\n"
       "      <error message=\"--expect: bad.json is not a JSON object\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptz_sim::RunExitStatus(c.outcome), c.status);
    // Summary and XML are searched for a fragment, so a row pins only its own part; that is why
    // said has two rows, one for each failed case.
    EXPECT_NE(ptz_sim::SummaryLine(c.outcome).find(c.summary),
              std::string::npos)
        << ptz_sim::SummaryLine(c.outcome);
    EXPECT_NE(ptz_sim::JunitXml(c.outcome).find(c.junit_has), std::string::npos)
        << ptz_sim::JunitXml(c.outcome);
  }
}

// The end of what a command wrote: its last lines, whether or not the
// last one ended.
TEST(RunReport, LastLinesAreTheEndOfWhatWasWritten) {
  struct Case {
    const char* text;
    std::size_t count;
    const char* last;
  };
  // An unended last line counts as a line: two from "a\nb\nc" are "b\nc". Empty lines count too,
  // so two from "a\n\n\n" are both newlines, and a count past the start gives the whole text.
  const Case cases[] = {
      {"", 3, ""},
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb\n"},
      {"a\n\n\n", 2, "\n\n"},
      {"one line", 1, "one line"},
  };
  for (const Case& c : cases) {
    // PrintToString quotes the text and escapes its newlines, so the trace stays on one line and
    // the empty row is visible.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ptz_sim::LastLines(c.text, c.count), c.last);
  }
}

// JUnit stays well-formed XML whatever bytes the command holds: what is
// no character of XML 1.0 becomes U+FFFD, and the rest is kept.
TEST(RunReport, JunitHoldsOnlyCharactersXmlCan) {
  // How many U+FFFD appear matters. The surrogate's three bytes and the four past U+10FFFF each
  // become one, while the overlong slash and the cut-short sequence become one for each bad byte.
  // The control byte differs: it is shown as a question mark.
  const struct {
    const char* name;
    std::string word;
    std::string shown;
  } cases[] = {
      {"UTF-8 kept", "ok\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7",
       "ok\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7"},
      {"a byte that is not UTF-8", "a\xff", "a\xef\xbf\xbd"},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf",
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd"},
      {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut short", "b\xe2\x82", "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"a control", "c\x01", "c?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptz_sim::RunOutcome outcome;
    outcome.command = {c.word};
    const std::string xml = ptz_sim::JunitXml(outcome);
    // Both quotes of the attribute are part of the search, so a stray byte or shell quoting around
    // the word would fail the row.
    EXPECT_NE(xml.find("name=\"" + c.shown + "\""), std::string::npos) << xml;
  }
}

// Inside single quotes a shell expands nothing, so $HOME stays literal. An apostrophe has to close
// the quotes, follow a backslash and open them again; an empty word needs '' or it would vanish.
TEST(RunReport, TheCommandIsShownAsAShellWouldTakeIt) {
  EXPECT_EQ(ptz_sim::CommandText({"sh", "-c", "it's $HOME", ""}),
            "sh -c 'it'\\''s $HOME' ''");
}

}  // namespace
