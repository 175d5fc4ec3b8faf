#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_JSON_TIDY_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_JSON_TIDY_H

#include <string>

namespace convtrans {

// A reply whose members carry JSON written as an escaped string gets those
// members replaced by the JSON they hold, so callers see nested values.
// Text that is not JSON, or holds no such member, comes back unchanged.
std::string JsonStringTidy(const std::string& text);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_JSON_TIDY_H
