#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quillmere {

// The one error type of the tool: what failed, as a person can read it, plus a domain and code
// for callers that tell errors apart. what() is the description, which "ERROR:" prints.
class Error : public std::exception {
 public:
  Error(std::string domain, int code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  int code_;
  std::string description_;
};

}  // namespace quillmere
