// The one reader of a body's JSON.
#include "sim/control/json_body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The one reader of a body's JSON: nesting and an object's width bounded as
// it reads, whatever the size; up to the bounds, the value as sent.
TEST(JsonReader, KeepsItsBoundsAsItReads) {
  auto wide = [](int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
      text +=
          (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  auto deep = [](int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  std::string many_objects = "[";  // 64-member objects to the body bound
  while (many_objects.size() < 380 * 1024) many_objects += wide(64) + ",";
  many_objects.back() = ']';
  const struct {
    const char* what;
    std::string text;
    bool read;
    const char* why;
  } cases[] = {
      {"arrays 64 deep", deep(64, '[', ']'), true, ""},
      {"arrays 65 deep", deep(65, '[', ']'), false, "nested more than 64"},
      {"objects and arrays 65 deep",
       [] {
         std::string text(32, '[');
         for (int i = 0; i < 33; ++i) text += "{\"a\":";
         return text;
       }(),
       false, "nested more than 64"},
      {"150 KB of nesting, cut short", deep(75000, '[', ']'), false,
       "nested more than 64"},
      {"an object of 64 members", wide(64), true, ""},
      {"an object of 65 members", wide(65), false, "more than 64 members"},
      {"34,000 members", wide(34000), false, "more than 64 members"},
      {"380 KB of objects within bounds", many_objects, true, ""},
      {"not JSON", "{\"a\":", false, "not JSON"},
      {"two values", "{} {}", false, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ptz_sim::Json value;
    std::string why;
    EXPECT_EQ(ptz_sim::ReadJson(c.text, &value, &why), c.read);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (c.read) {
      EXPECT_EQ(value.dump(), ptz_sim::Json::parse(c.text).dump());
    }
  }
}

}  // namespace
