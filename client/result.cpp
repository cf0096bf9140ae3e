/*
 * Renders an Error as one line: status and any server text for refusals, else kind and cause.
 */
#include "client/result.h"

namespace client {

std::string Error::Describe() const {
  switch (kind) {
    case Kind::Refused:
      return "status " + std::to_string(status) + (text.empty() ? "" : ": " + text);
    case Kind::Connection:
      return "connection: " + text;
    case Kind::Protocol:
      return "protocol: " + text;
  }
  return text;
}

}  // namespace client
