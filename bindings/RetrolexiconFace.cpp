#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindRetrolexicon(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
