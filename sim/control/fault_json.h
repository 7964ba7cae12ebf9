// A fault table's entries as the control plane writes them and reads them:
// one JSON object per entry, checked field by field, and the values the
// service matches calls against.
#ifndef SIM_CONTROL_FAULT_JSON_H_
#define SIM_CONTROL_FAULT_JSON_H_

#include <string>
#include <vector>

#include "sim/control/json_body.h"
#include "sim/http/http_types.h"
#include "sim/service/fault_table.h"

namespace ptz_sim {

// An entry as GET /api/faults gives it: a failure, {"code":14,"name":
// "UNAVAILABLE","message":"..."}, or a refusal, {"state":false}, either with
// "delay_ms" where held first; or a hold alone, {"delay_ms":60000}; with
// "times", "argument" (spelt as `method`'s calls are in the journal) and
// "after" where set.
Json FaultJson(const std::string& method, const Fault& fault);
// Entries as a list, in the order they are tried.
Json FaultListJson(const std::string& method,
                   const std::vector<Fault>& entries);
// A method's entries: the one entry alone, or a list of them.
Json EntriesJson(const std::string& method, const std::vector<Fault>& entries);

// A method's entries as GET /api/faults gives them and PUT takes them: one
// entry, or a list of them in the order they are tried. False, with the 400
// answer in *refusal (its reason after `where`), for anything else.
bool EntriesOf(const std::string& method, const Json& value,
               const std::string& where, MethodFaults* faults,
               HttpResponse* refusal);
// A delay as GET /api/delays gives one and PUT takes it: {"ms":200}.
bool DelayOf(const std::string& method, const Json& entry,
             const std::string& where, MethodFaults* faults,
             HttpResponse* refusal);

using MethodReader = bool (*)(const std::string&, const Json&,
                              const std::string&, MethodFaults*, HttpResponse*);
// The body as JSON of any kind; false, with the 400 answer, if it is not.
bool BodyJson(const HttpRequest& req, const char* expected, Json* body,
              HttpResponse* refusal);
// A whole table as GET gives it, {"kpdPan":...,...}: every method's part
// read with `read`, or a refusal and nothing read.
bool PlanOf(const HttpRequest& req, MethodReader read, FaultPlan* plan,
            HttpResponse* refusal);
// `text` read as PUT /api/faults reads its body, into *plan (each method's
// entries); false, with why in *error, for anything it would refuse.
bool FaultPlanOf(const std::string& text, FaultPlan* plan, std::string* error);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_FAULT_JSON_H_
