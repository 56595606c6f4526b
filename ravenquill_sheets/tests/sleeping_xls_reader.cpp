// An XLS reader that never answers: contained as the real one is, then asleep.
#include <unistd.h>

#include "xls/containment.hpp"

int main(int argc, char** argv) {
  (void)ravenquill::sheets::detail::enter_containment(argc, argv);
  for (;;)
    ::pause();
}
