#include <cstdio>

namespace pelorin {
const char* version();
}

int main() {
  std::printf("pelorin %s\n", pelorin::version());
  return 0;
}
