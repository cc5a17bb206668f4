#include "bindings/Faces.h"

namespace quorvel::tulmex::bindings {

void bindStorageRecords(py::module_&) {}

}  // namespace quorvel::tulmex::bindings
