// The driver-entry schema as the service sees it: byte-exact encodings, the
// parse rules replies rely on, and the schema's registered descriptor.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "kes_ptz_driver_entry.pb.h"
#include "protocol/driver_service.h"

namespace {

// Writes every byte as two lower-case digits with a single space between bytes, the form the
// tables below use; no bytes give an empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Read as unsigned char so that the shift gives 0 to 15: a signed 0xff would be -1 and index
  // before the digits.
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// Undoes Hex, and relies on its exact layout: a step of three passes two digits and the space
// after them, so "08 01" is read at 0 and 3. An extra space would shift every later pair.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Takes a plain int so that the tests can send numbers the enum does not name, such as 3 or -1.
kpdentry::MoveRequest Move(int direction) {
  kpdentry::MoveRequest message;
  message.set_direction(static_cast<kpdentry::Direction>(direction));
  return message;
}

// The field is zigzag encoded: n from zero up goes out as 2n, a negative n as -2n - 1, so small
// numbers of either sign stay short.
kpdentry::SintRequest Sint(std::int64_t multi) {
  kpdentry::SintRequest message;
  message.set_multi(multi);
  return message;
}

// Sets a bool through a pointer to its setter, because the field is called state in two of the
// messages used here and dummy in the third.
template <typename Message>
Message WithBool(bool value, void (Message::*set)(bool)) {
  Message message;
  (message.*set)(value);
  return message;
}

TEST(ProtocolEncoding, MatchesTheWireTable) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  using kpdentry::BoolRequest;
  using kpdentry::KpdCommonReply;
  using kpdentry::KpdNullRequest;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // 08 is the tag of field 1 as a varint. A field at its default is left out, so nega, 0 and false
  // encode to nothing. Sint 300 becomes 600 by zigzag, which is 4 * 128 + 88: first d8 (88 with
  // the continuation bit), then 04.
  const Case cases[] = {
      {"move nega", [] { return Move(kpdentry::nega).SerializeAsString(); },
       ""},
      {"move stop", [] { return Move(kpdentry::stop).SerializeAsString(); },
       "08 01"},
      {"move posi", [] { return Move(kpdentry::posi).SerializeAsString(); },
       "08 02"},
      {"move 3", [] { return Move(3).SerializeAsString(); }, "08 03"},
      {"move -1", [] { return Move(-1).SerializeAsString(); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"sint 0", [] { return Sint(0).SerializeAsString(); }, ""},
      {"sint 1", [] { return Sint(1).SerializeAsString(); }, "08 02"},
      {"sint -1", [] { return Sint(-1).SerializeAsString(); }, "08 01"},
      {"sint -64", [] { return Sint(-64).SerializeAsString(); }, "08 7f"},
      {"sint 64", [] { return Sint(64).SerializeAsString(); }, "08 80 01"},
      {"sint 300", [] { return Sint(300).SerializeAsString(); }, "08 d8 04"},
      {"sint max", [] { return Sint(kMax).SerializeAsString(); },
       "08 fe ff ff ff ff ff ff ff ff 01"},
      {"sint min", [] { return Sint(kMin).SerializeAsString(); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"light on",
       [] {
         return WithBool(true, &BoolRequest::set_state).SerializeAsString();
       },
       "08 01"},
      {"light off",
       [] {
         return WithBool(false, &BoolRequest::set_state).SerializeAsString();
       },
       ""},
      {"reset",
       [] {
         return WithBool(true, &KpdNullRequest::set_dummy).SerializeAsString();
       },
       "08 01"},
      {"reply true",
       [] {
         return WithBool(true, &KpdCommonReply::set_state).SerializeAsString();
       },
       "08 01"},
      {"reply false",
       [] {
         return WithBool(false, &KpdCommonReply::set_state).SerializeAsString();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.encode()), c.hex);
  }
}

TEST(ProtocolEncoding, OutOfRangeDirectionsRoundTrip) {
  for (int direction : {-1, 3, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(direction);
    kpdentry::MoveRequest parsed;
    // The parse must succeed for a number the enum lacks: a service has to see the direction that
    // was sent, not a default in its place.
    ASSERT_TRUE(parsed.ParseFromString(Move(direction).SerializeAsString()));
    EXPECT_EQ(parsed.direction(), direction);
    EXPECT_FALSE(kpdentry::Direction_IsValid(direction));
  }
  // One tag byte and ten of varint: a negative enum value is sign-extended to 64 bits, which take
  // ten groups of seven.
  EXPECT_EQ(Move(-1).ByteSizeLong(), 11u);
  EXPECT_TRUE(kpdentry::Direction_IsValid(2));
  EXPECT_TRUE(kpdentry::Direction_IsValid(0));
}

TEST(ProtocolParsing, RepliesReadAsTheServiceMeantThem) {
  struct Case {
    const char* hex;
    bool parses;
    bool state;
    const char* reencoded;  // what the reply encodes to again
  };
  // Where parses is false, the last two columns are only fillers and are not compared. 08 02 reads
  // as true and goes out again as 01, while a field the schema cannot place is written back
  // unchanged, as in 0a 00 (field 1, but length-delimited).
  const Case cases[] = {
      {"", true, false, ""},
      {"08 01", true, true, "08 01"},
      {"08 02", true, true, "08 01"},
      {"08 01 08 00", true, false, ""},  // the last occurrence wins
      {"08 00 08 01", true, true, "08 01"},
      {"08 01 10 05", true, true, "08 01 10 05"},  // unknown field kept
      {"0a 00", true, false, "0a 00"},             // field 1, wrong wire type
      {"08 80", false, false, ""},                 // varint cut short
      {"0a 05 01", false, false, ""},              // length past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    kpdentry::KpdCommonReply reply;
    ASSERT_EQ(reply.ParseFromString(Unhex(c.hex)), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(reply.state(), c.state);
    EXPECT_EQ(Hex(reply.SerializeAsString()), c.reencoded);
  }
}

TEST(ProtocolParsing, DirectionKeepsLow32BitsUnchecked) {
  kpdentry::MoveRequest request;
  // 2^32 + 3 as a varint: only the low 32 bits are kept.
  ASSERT_TRUE(request.ParseFromString(Unhex("08 83 80 80 80 10")));
  // The last byte, 10, adds 16 * 2^28 = 2^32, which is dropped; the 3 comes from the first byte,
  // 83.
  EXPECT_EQ(request.direction(), 3);
  // Parsing clears the message first, so the 3 from above must not survive empty input; an absent
  // direction reads as nega, which is 0.
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(request.direction(), kpdentry::nega);
}

TEST(ProtocolSchema, RegisteredDescriptorIsTheSharedSchema) {
  const google::protobuf::FileDescriptor* file =
      kpdentry::KpdCommonReply::descriptor()->file();
  EXPECT_EQ(file->name(), "kes_ptz_driver_entry.proto");
  EXPECT_EQ(file->package(), "kpdentry");
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // Any drift from the service's schema (an option, a label, an order)
  // changes this size.
  EXPECT_EQ(proto.SerializeAsString().size(), 657u);

  const google::protobuf::ServiceDescriptor* service = file->service(0);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "kpdentry.KesPtzDriverEntry");
  const char* const methods[] = {"kpdPan",   "kpdTilt",  "kpdZoom",
                                 "kpdFocus", "kpdLight", "kpdReset"};
  // Both counts are asserted before the loop, which indexes the descriptor and kMethods up to 5.
  ASSERT_EQ(service->method_count(), 6);
  ASSERT_EQ(std::size(ptz_protocol::kMethods), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(methods[i]);
    // Compared by position, so a reordered method fails here as well as a renamed one.
    EXPECT_EQ(service->method(i)->name(), methods[i]);
    EXPECT_FALSE(service->method(i)->client_streaming());
    EXPECT_FALSE(service->method(i)->server_streaming());
    // The names and paths that ptzctl, ptz-sim and the tests share.
    EXPECT_EQ(ptz_protocol::kMethods[i].name, service->method(i)->name());
    // The path gRPC puts on the wire, for example "/kpdentry.KesPtzDriverEntry/kpdPan".
    EXPECT_EQ(ptz_protocol::kMethods[i].path,
              "/" + service->full_name() + "/" + service->method(i)->name());
  }
}

}  // namespace
