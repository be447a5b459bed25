#pragma once
// Certificates made for a test with the openssl command (see make-certificates for what each one is).

#include <string>

#include "support/temp_dir.hpp"

namespace corvane::testing {

class Certificates {
 public:
  Certificates();  // makes them all; fails the test if openssl fails

  // The path of a file that make-certificates wrote, e.g. Path("server.pem").
  [[nodiscard]] std::string Path(const std::string& name) const { return dir_.Path(name); }
  [[nodiscard]] std::string Read(const std::string& name) const { return dir_.Read(name); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A bcrypt hash of `password` made by `htpasswd -nbBC COST`.
std::string BcryptHash(const std::string& user, const std::string& password, int cost = 10);

}  // namespace corvane::testing
