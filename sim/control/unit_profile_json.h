// A unit's profile as JSON: read strictly from the file a team writes from
// its datasheet (ptz-sim --unit), and written back as /api/unit shows it.
// units/unit-profile.schema.json says the same rules for editors; the tests
// keep the two in agreement.
#ifndef SIM_CONTROL_UNIT_PROFILE_JSON_H_
#define SIM_CONTROL_UNIT_PROFILE_JSON_H_

#include <string>

#include "sim/control/json_body.h"
#include "sim/unit/ptz_unit.h"

namespace ptz_sim {

// The largest profile file read: more than any datasheet needs.
inline constexpr std::size_t kMaxUnitProfileBytes = 16 * 1024;

// `text` read as a profile into *profile; false, with "FIELD.PATH: why"
// (or "profile: why" for the whole) in *why, for anything not in the rules:
// an unknown or missing field, a wrong type, a number out of its bounds.
bool UnitProfileOf(const std::string& text, UnitProfile* profile,
                   std::string* why);

// The profile as a file gives it (every field, defaults written out), so
// that UnitProfileOf() reads it back as it is.
Json UnitProfileJson(const UnitProfile& profile);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_UNIT_PROFILE_JSON_H_
