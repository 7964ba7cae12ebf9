#include "http_types.h"

#include <strings.h>

namespace ptz_sim {
namespace {

std::string ValueOf(const HttpFields& fields, const std::string& name) {
  const std::string* value = FindField(fields, name);
  return value == nullptr ? std::string() : *value;
}

}  // namespace

const std::string* FindField(const HttpFields& fields,
                             const std::string& name) {
  for (const auto& [key, value] : fields) {
    // Field names are ASCII tokens; a NUL cannot occur in one.
    if (key.size() == name.size() &&
        strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

std::string HttpRequest::Header(const std::string& name) const {
  return ValueOf(headers, name);
}

std::string HttpRequest::Param(const std::string& name) const {
  return ValueOf(params, name);
}

std::string HttpResponse::Header(const std::string& name) const {
  return ValueOf(headers, name);
}

}  // namespace ptz_sim
