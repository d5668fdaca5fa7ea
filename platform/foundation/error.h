// A platform error: a domain, a code within it and the text shown to people.
#ifndef TRELK_FOUNDATION_ERROR_H
#define TRELK_FOUNDATION_ERROR_H

#include <cstdint>
#include <ostream>
#include <string>

namespace trelk::foundation {

struct NSError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  friend bool operator==(const NSError&, const NSError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const NSError& e) {
    return out << e.domain << " " << e.code << ": " << e.localizedDescription;
  }
};

}  // namespace trelk::foundation

#endif
