#include "pohoda/pohoda.h"

namespace saldex::pohoda {

// Only Windows keeps a registry of installed programs.
std::vector<std::string> defaultExeDirs() { return {}; }

}  // namespace saldex::pohoda
