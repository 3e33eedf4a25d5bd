// Interim stub; replaced by the custom settings parser.
#include "tls/custom.h"

namespace kavrik::tls {

void BuildCipherTable() {}

}  // namespace kavrik::tls
