// Python face of the interrupt notice: what the process writes to stderr
// when Ctrl-C ends it while an index file is open (see TulmFile). The
// command line sets it; the library never writes anything by itself. The
// library also says that it handles SIGINT itself.
#include <string>

#include "bindings/Faces.h"
#include "core/TulmFile.h"

namespace quorvel::tulmex::bindings {

void bindInterruptNotice(py::module_& m) {
    m.def("set_interrupt_notice", &TulmFile::setInterruptNotice, py::arg("notice"),
          "Bytes written to stderr (UTF-8, at most 256, the rest cut) when an interrupt ends the process once an "
          "index file was opened; '' (the default) writes nothing.");
    m.def("set_host_handles_interrupts", &TulmFile::setHostHandlesInterrupts, py::arg("host"),
          "True: the host program handles SIGINT itself (the tulm library does, raising KeyboardInterrupt once "
          "an update is over); no file object installs the handler that ends the process with status 2, and one "
          "installed already gives SIGINT back to what it replaced. False (the default, what the command line "
          "keeps): the first file object made installs that handler.");
    m.def("host_handles_interrupts", &TulmFile::hostHandlesInterruptsNow,
          "Whether set_host_handles_interrupts(True) is in force.");
}

}  // namespace quorvel::tulmex::bindings
