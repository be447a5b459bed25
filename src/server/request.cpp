/*
 * Turns the stored error into the response; without one the body is empty.
 */
#include "server/request.hpp"

namespace corvane::server {

void Request::Fail(int status) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.status = status;
  ResponseWriter.body = Error ? Error->message() : std::string();
}

}  // namespace corvane::server
