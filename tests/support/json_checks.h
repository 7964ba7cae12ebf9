// Checks of ptz-sim's JSON shared by the in-process and the end-to-end
// tests: an answer of the control plane, and a JSON log read back.
#ifndef TESTS_SUPPORT_JSON_CHECKS_H_
#define TESTS_SUPPORT_JSON_CHECKS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace ptz_test {

// An answer of `status` whose JSON body holds `says`; JSON always, and
// never a CORS header: no other site's page may read it. `headers` are
// name and value pairs.
template <typename Headers>
void ExpectJsonAnswer(int status, const std::string& body,
                      const Headers& headers, int expected_status,
                      const std::string& says) {
  EXPECT_EQ(status, expected_status) << body.substr(0, 300);
  EXPECT_NE(body.find(says), std::string::npos) << body.substr(0, 300);
  EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded())
      << body.substr(0, 300);
  for (const auto& header : headers) {
    EXPECT_EQ(header.first.rfind("Access-Control-", 0), std::string::npos)
        << header.first;
  }
}

// A JSON log read back: the commands it holds, and the lines it says it
// dropped. Fails the test at a line that is not a JSON object.
struct JsonLogCount {
  std::uint64_t commands = 0;
  std::uint64_t dropped = 0;
};
inline JsonLogCount CountJsonLog(const std::string& log) {
  JsonLogCount count;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not a line of the log: " << line;
    if (object.contains("dropped_lines")) {
      count.dropped += object.at("dropped_lines").get<std::uint64_t>();
    } else {
      ++count.commands;
    }
  }
  return count;
}

}  // namespace ptz_test

#endif  // TESTS_SUPPORT_JSON_CHECKS_H_
