#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindLexiconIndex(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
