// Controls of the host stand-in for tests and for the kcc host: other
// converters, and counts of the calls the plug-in made.
#pragma once

#include "orxkcc.h"
#include "orxruntime.h"

namespace orx {
namespace testing {

// Installs `s` as orx::kcc::service(); null means "no service".
// The default is an identity conversion.
void setService(kcc::IConfigService* s);
kcc::IConfigService* identityService();
void setKXOR(const KXOR* x);
const KXOR* identityKXOR();

struct Counts {
    int frameworksLookups = 0;  // frameworks() calls with a non-empty name
    int envInit = 0;
    int envTerm = 0;
    int logBegin = 0;
    int logEnd = 0;
};
Counts counts();
void resetCounts();

}  // namespace testing
}  // namespace orx
