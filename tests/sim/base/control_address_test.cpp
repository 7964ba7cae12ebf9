/*
 * Runs a table of address texts through the parser, comparing the host, port and rebuilt host
 * header of those accepted, and the error of those refused.
 */
#include "sim/base/control_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ControlAddress, IsFoundAtHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* host_header;
  };
  // An IPv6 host needs its brackets, as in "::1:48058" the port could be one more group; they come
  // off in host and return in HostHeader().
  const Case cases[] = {
      {"localhost:48058", true, "localhost", 48058, "localhost:48058"},
      {"127.0.0.1:1", true, "127.0.0.1", 1, "127.0.0.1:1"},
      {"[::1]:48058", true, "::1", 48058, "[::1]:48058"},
      {"http://localhost:48058/", true, "localhost", 48058, "localhost:48058"},
      {"localhost", false, "", 0, ""},
      {"localhost:", false, "", 0, ""},
      {":48058", false, "", 0, ""},
      {"localhost:0", false, "", 0, ""},
      {"localhost:65536", false, "", 0, ""},
      {"localhost:4805x", false, "", 0, ""},
      {"::1:48058", false, "", 0, ""},
      {"[::1]48058", false, "", 0, ""},
      {"user@localhost:48058", false, "", 0, ""},
      {"localhost/x:48058", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ptz_sim::ControlAddress address;
    std::string error;
    // A wrong verdict ends the whole test here, so later cases do not run.
    ASSERT_EQ(ptz_sim::ParseControlAddress(c.text, &address, &error), c.ok)
        << error;
    if (!c.ok) {
      // A refusal must name the expected form; host and port go unchecked.
      EXPECT_NE(error.find("host:port"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.HostHeader(), c.host_header);
  }
}

}  // namespace
