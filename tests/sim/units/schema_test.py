#!/usr/bin/env python3
"""The shipped JSON Schema against the shipped profiles and the bad rows
ptz-sim's own test refuses: it takes every shipped profile, refuses every
row ptz-sim refuses on one field, and lets by only the rows that relate two
fields (marked so), which JSON Schema cannot say.

schema_test.py UNITS_DIR BAD_PROFILES_JSON
"""
import json
import pathlib
import sys

import jsonschema


def merged(target, patch):
    """RFC 7386 merge patch, as nlohmann's merge_patch applies it."""
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merged(out.get(key), value)
    return out


def main():
    units = pathlib.Path(sys.argv[1])
    schema = json.loads((units / "unit-profile.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = []
    shipped = sorted(units.glob("*.json"))
    profiles = [p for p in shipped if p.name != "unit-profile.schema.json"]
    if len(profiles) < 2:
        faults.append(f"expected the shipped profiles in {units}")
    for path in profiles:
        profile = json.loads(path.read_text())
        if profile.get("$schema") != "unit-profile.schema.json":
            faults.append(f"{path.name}: does not name the schema beside it")
        for error in validator.iter_errors(profile):
            faults.append(f"{path.name}: refused: {error.message}")
    base = json.loads((units / "default.json").read_text())
    rows = json.loads(pathlib.Path(sys.argv[2]).read_text())["rows"]
    for row in rows:
        profile = merged(base, row["change"])
        refused = not validator.is_valid(profile)
        if refused != row["schema"]:
            faults.append(
                f"{row['name']}: the schema {'refuses' if refused else 'takes'} "
                f"it, expected it to {'refuse' if row['schema'] else 'take'} it"
            )
    for fault in faults:
        print(fault)
    print(f"{len(profiles)} profiles and {len(rows)} bad rows checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
