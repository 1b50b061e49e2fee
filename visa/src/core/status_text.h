// What viStatusDesc says about a status.
#ifndef BENCHFW_VISA_STATUS_TEXT_H
#define BENCHFW_VISA_STATUS_TEXT_H

#include "visa.h"

namespace benchfw::visa {

// "VI_ERROR_TMO: ..." for a VISA status; null for one not known here.
const char* statusText(ViStatus status);

}  // namespace benchfw::visa

#endif
