#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindTermIndex(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
