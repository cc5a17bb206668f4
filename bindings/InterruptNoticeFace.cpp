// Python face of the interrupt notice: what the process writes to stderr
// when Ctrl-C ends it while an index file is open (see TulmFile). The
// command line sets it; the library never writes anything by itself.
#include <string>

#include "bindings/Faces.h"
#include "core/TulmFile.h"

namespace quorvel::tulmex::bindings {

void bindInterruptNotice(py::module_& m) {
    m.def("set_interrupt_notice", &TulmFile::setInterruptNotice, py::arg("notice"),
          "Bytes written to stderr (UTF-8, at most 256, the rest cut) when an interrupt ends the process once an "
          "index file was opened; '' (the default) writes nothing.");
}

}  // namespace quorvel::tulmex::bindings
