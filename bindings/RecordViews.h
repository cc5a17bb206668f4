// Attribute helpers shared by the record faces.
#pragma once

#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

// Replaces `sequence` with a copy of `values` so that no element view can
// reach freed memory.
//
// An element view is a Python object that points into the sequence's buffer
// (reference_internal); the binding layer registers it under the element's
// address. Replacing the sequence would free that buffer under every live
// view, so the old buffer is handed to a keeper object instead, and each live
// view keeps the keeper alive: the view is detached (it keeps the values it
// had, and writing through it no longer reaches the owner) and the buffer
// goes with the last view. Without a live view the old buffer is freed at
// once. Every step that can fail runs before the owner changes; the swaps
// that follow cannot fail, so a failure leaves owner and views as they were.
template <class Element>
void replaceSequence(std::vector<Element>& sequence, const std::vector<Element>& values) {
    std::vector<Element> fresh(values);
    const auto* type = py::detail::get_type_info(typeid(Element));
    std::vector<py::handle> views;
    if (type != nullptr)
        for (const Element& element : sequence)
            if (py::handle view = py::detail::get_object_handle(&element, type)) views.push_back(view);
    std::vector<Element>* kept = nullptr;
    if (!views.empty()) {
        auto owned = std::make_unique<std::vector<Element>>();
        py::capsule keeper(owned.get(), [](void* p) { delete static_cast<std::vector<Element>*>(p); });
        kept = owned.release();
        for (py::handle view : views) py::detail::keep_alive_impl(view, keeper);
    }
    sequence.swap(fresh);  // the owner takes the copies; `fresh` holds the old buffer
    if (kept != nullptr) kept->swap(fresh);  // element addresses stay those the views point to
}

// A sequence attribute: reading builds a new list whose elements are views of
// the owner's elements (each keeps the owner alive); writing replaces the
// owner's whole sequence with copies of the given records and detaches the
// views of the elements it had (replaceSequence). `doc`, when given, becomes
// the property's docstring.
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
        [member](Owner& owner, const std::vector<Element>& values) { replaceSequence(owner.*member, values); },
        doc);
}

// The constructor of a record from its two fields and its sequence attribute,
// the elements copied in as an assignment copies them (no views to detach: the
// record is new).
template <class Owner, class First, class Second, class Element>
auto initWithSequence(std::vector<Element> Owner::*member) {
    return py::init([member](First first, Second second, std::vector<Element> elements) {
        Owner owner(first, second);
        owner.*member = std::move(elements);
        return owner;
    });
}

}  // namespace quorvel::tulmex::bindings
