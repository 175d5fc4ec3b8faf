#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_URL_ENCODE_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_URL_ENCODE_H

#include <string>

namespace convtrans {

// Form encoding: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case hexadecimal digits.
std::string HttpUrlEncode(const std::string& text);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_URL_ENCODE_H
