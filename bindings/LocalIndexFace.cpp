#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindLocalIndex(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
