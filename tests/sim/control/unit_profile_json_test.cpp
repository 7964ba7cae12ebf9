// The unit profile file: the shipped profiles read as what they say, a
// profile written out reads back the same, and every bad row of the table
// the schema's test shares is refused with its field's path.
#include "sim/control/unit_profile_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim/log/command_log.h"

namespace {

using ptz_sim::Json;
using ptz_sim::UnitProfile;
using ptz_sim::UnitProfileJson;
using ptz_sim::UnitProfileOf;

// Reads a whole file as it stands. A file that can't be opened gives an empty string rather than
// an error, so a wrong path shows up later, when the empty text fails to parse.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Shipped(const std::string& name) {
  return FileText(std::string(PTZ_UNITS_DIR) + "/" + name);
}

TEST(UnitProfileJson, TheShippedDefaultIsTheBuiltInUnit) {
  UnitProfile read;
  std::string why;
  ASSERT_TRUE(UnitProfileOf(Shipped("default.json"), &read, &why)) << why;
  // Profiles are compared by the JSON written from them, so a field that UnitProfileJson leaves
  // out would not be compared here.
  EXPECT_EQ(UnitProfileJson(read), UnitProfileJson(UnitProfile()));
}

// The second shipped profile shows every field at work: it differs from
// the default in each (but the zoom's ramp, which stepping does not use).
TEST(UnitProfileJson, TheOtherShippedProfileDiffersInEveryField) {
  UnitProfile read;
  std::string why;
  ASSERT_TRUE(UnitProfileOf(Shipped("dome-30x.json"), &read, &why)) << why;
  const Json other = UnitProfileJson(read);
  const Json ours = UnitProfileJson(UnitProfile());
  // Walks the default's keys. A plain value is compared whole, an object field by field, so that
  // one differing field can't hide an equal one beside it. A key the other profile lacks makes
  // at() throw, which fails the test too.
  for (const auto& [key, value] : ours.items()) {
    SCOPED_TRACE(key);
    if (!value.is_object()) {
      EXPECT_NE(other.at(key), value);
      continue;
    }
    for (const auto& [field, number] : value.items()) {
      if (key == "zoom" && field == "ramp_ms") continue;
      EXPECT_NE(other.at(key).at(field), number) << key << "." << field;
    }
  }
}

TEST(UnitProfileJson, AProfileWrittenOutReadsBackTheSame) {
  for (const char* file : {"default.json", "dome-30x.json"}) {
    SCOPED_TRACE(file);
    UnitProfile first;
    std::string why;
    ASSERT_TRUE(UnitProfileOf(Shipped(file), &first, &why)) << why;
    UnitProfile again;
    // Goes through text, not just the Json value, so that numbers must also survive being printed
    // and parsed.
    ASSERT_TRUE(
        UnitProfileOf(ptz_sim::JsonText(UnitProfileJson(first)), &again, &why))
        << why;
    EXPECT_EQ(UnitProfileJson(again), UnitProfileJson(first));
  }
}

// Optional fields left out take the default unit's manners.
TEST(UnitProfileJson, LeftOutFieldsAreTheDefaults) {
  UnitProfile read;
  // Both are set to the opposite of what is expected below, so the test fails if the reader leaves
  // an absent field as the caller had it.
  read.lamp = false;
  read.into_limit_answers_true = true;
  std::string why;
  ASSERT_TRUE(UnitProfileOf(R"({"name":"bare",
      "pan":{"min":-10,"max":10,"home":0,"speed":1},
      "tilt":{"min":-10,"max":10,"home":0,"speed":1},
      "zoom":{"min":1,"max":2,"home":1,"speed":1},
      "focus":{"min":0,"max":10,"home":5}})",
                            &read, &why))
      << why;
  EXPECT_TRUE(read.lamp);
  EXPECT_FALSE(read.into_limit_answers_true);
  EXPECT_FALSE(read.reset_travels);
  EXPECT_TRUE(read.answer_ms.empty());
  EXPECT_EQ(read.pan.ramp_ms, 0);
  EXPECT_EQ(read.zoom.step, 0.0);
}

TEST(UnitProfileJson, EveryBadRowIsRefusedWithItsFieldsPath) {
  const Json table = Json::parse(FileText(PTZ_BAD_PROFILES));
  const Json base = Json::parse(Shipped("default.json"));
  // With no rows the loop would check nothing and the test would still pass.
  ASSERT_FALSE(table.at("rows").empty());
  for (const Json& row : table.at("rows")) {
    const std::string name = row.at("name").get<std::string>();
    SCOPED_TRACE(name);
    // A fresh copy for each row, so changes don't pile up. In a merge patch an object merges into
    // the one there, null removes a field, and anything else replaces the value:
    // {"pan":{"min":null}} drops only pan's min.
    Json profile = base;
    profile.merge_patch(row.at("change"));
    UnitProfile read;
    // A marker: a refused profile must leave the caller's value alone.
    read.name = "untouched";
    std::string why;
    EXPECT_FALSE(UnitProfileOf(ptz_sim::JsonText(profile), &read, &why));
    // The colon makes the path match in full: "pan: " is not satisfied by a message starting
    // "pan.min: ".
    const std::string path = row.at("path").get<std::string>() + ": ";
    EXPECT_EQ(why.substr(0, path.size()), path) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(read.name, "untouched");
  }
}

TEST(UnitProfileJson, TextThatIsNoProfileIsRefusedWhole) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"name\":"},
      {"a list", "[]"},
      {"nested past the bound", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnitProfile read;
    std::string why;
    EXPECT_FALSE(UnitProfileOf(c.text, &read, &why));
    // No single field is to blame here, so "profile" stands where the path would; rfind from 0
    // matches only at the start.
    EXPECT_EQ(why.rfind("profile: ", 0), 0u) << why;
  }
}

}  // namespace
