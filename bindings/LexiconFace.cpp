#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindLexicon(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
