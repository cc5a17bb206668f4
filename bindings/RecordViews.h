// Attribute helpers shared by the record faces.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

// A sequence attribute: reading builds a new list whose elements are views of
// the owner's elements (each keeps the owner alive); writing replaces the
// owner's whole sequence with copies of the given records. `doc`, when given,
// becomes the property's docstring.
template <class Owner, class Element, class... Extra>
void defSequence(py::class_<Owner, Extra...>& cls, const char* name, std::vector<Element> Owner::*member,
                 const char* doc = nullptr) {
    cls.def_property(
        name,
        [member](py::object self) {
            auto& owner = self.cast<Owner&>();
            py::list out;
            for (auto& element : owner.*member)
                out.append(py::cast(&element, py::return_value_policy::reference_internal, self));
            return out;
        },
        [member](Owner& owner, const std::vector<Element>& values) { owner.*member = values; }, doc);
}

}  // namespace quorvel::tulmex::bindings
